// libFuzzer target for the solver over kernel columns computed on demand:
// the bytes become features (1 to 24 rows, 0 to 4 columns, awkward values
// now and then), a kernel (linear, RBF or polynomial, any parameters the
// callers accept), targets, options, a cache of 8 columns up to all of
// them, and 1 to 3 threads. The fit on demand must not crash and, whenever
// every kernel value is finite, must have the bits of smo_fit on the dense
// matrix of the same kernel, and its final product those of the dense
// source's.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "columns/on_demand_kernel.h"
#include "fuzz/fuzz_input.h"
#include "kernels/kernel_params.h"
#include "kernels/kernels.h"
#include "solver/dense_kernel.h"
#include "solver/smo.h"
#include "solver/smo_source.h"
#include "threads/thread_pool.h"

namespace {

using kandu_fuzz::ByteReader;

#define CHECK(cond) KANDU_FUZZ_CHECK(cond)

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool same_fit(const kandu::FitResult& a, const kandu::FitResult& b) {
  const double sa[] = {a.b, a.decoupling_rate, a.early_phase_decoupling_rate,
                       a.late_phase_decoupling_rate};
  const double sb[] = {b.b, b.decoupling_rate, b.early_phase_decoupling_rate,
                       b.late_phase_decoupling_rate};
  return same_bits(a.alpha, b.alpha) && same_bits(a.alpha_star, b.alpha_star) &&
         std::memcmp(sa, sb, sizeof sa) == 0 && a.converged == b.converged &&
         a.iterations == b.iterations && a.joint_updates == b.joint_updates &&
         a.k2_fallbacks == b.k2_fallbacks && same_bits(a.delta_history, b.delta_history) &&
         a.active_history == b.active_history;
}

std::vector<double> dense_kernel(const kandu::KernelParams& params, const std::vector<double>& x,
                                 std::int64_t n, std::int64_t p) {
  std::vector<double> k(static_cast<std::size_t>(n * n));
  switch (params.type) {
    case kandu::KernelType::linear:
      kandu::kernel_linear(x.data(), x.data(), n, n, p, k.data());
      break;
    case kandu::KernelType::rbf:
      kandu::kernel_rbf(x.data(), x.data(), n, n, p, params.sigma, k.data());
      break;
    case kandu::KernelType::poly:
      kandu::kernel_poly(x.data(), x.data(), n, n, p, params.offset, params.degree, k.data());
      break;
  }
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const std::int64_t n = 1 + in.u8() % 24;
  const std::int64_t p = in.u8() % 5;
  const bool awkward = in.u8() % 4 == 0;
  std::vector<double> x(static_cast<std::size_t>(n * p));
  for (double& v : x) v = awkward ? in.any_double() : static_cast<std::int8_t>(in.u8()) / 16.0;

  kandu::KernelParams params;
  switch (in.u8() % 3) {
    case 0:
      params.type = kandu::KernelType::linear;
      break;
    case 1:
      params.type = kandu::KernelType::rbf;
      params.sigma = in.nice_double();  // the callers refuse sigma <= 0
      break;
    default:
      params.type = kandu::KernelType::poly;
      params.offset = static_cast<std::int8_t>(in.u8()) / 8.0;
      params.degree = 1 + in.u8() % 4;
      break;
  }

  std::vector<double> y(static_cast<std::size_t>(n));
  for (double& v : y) v = in.nice_double();
  kandu::FitOptions o;
  o.C = in.nice_double();
  o.eps = in.u8() % 20;
  o.tol = in.u8() % 2 ? 1e-3 : 1e-6;
  o.block_k4_enabled = in.u8() % 2 == 0;
  o.n_check = in.u8() % 2 ? -1 : 1 + in.u8() % 8;
  o.n_freeze = in.u8() % 6;
  o.max_iter = 1 + in.u16() % 2000;
  o.trace = in.u8() % 2 == 0;
  const std::int64_t columns = 8 + in.u8() % 24;  // at most n are kept
  const int threads = 1 + in.u8() % 3;

  const std::vector<double> omega = dense_kernel(params, x, n, p);
  bool finite = true;
  for (double v : omega) finite = finite && std::isfinite(v);

  kandu::ThreadPool pool(threads);
  kandu::OnDemandKernel kernel(x.data(), n, p, params, pool,
                               static_cast<std::uint64_t>(columns * n) * sizeof(double));
  std::vector<double> f;
  const kandu::FitResult got = kandu::smo_fit_source(kernel, y.data(), o, nullptr, &f);
  CHECK(static_cast<std::int64_t>(got.alpha.size()) == n);
  CHECK(static_cast<std::int64_t>(f.size()) == n);
  const kandu::ColumnCacheCounters& c = kernel.cache().counters();
  CHECK(c.hits + c.computed == c.requests);
  if (finite) {
    CHECK(same_fit(got, kandu::smo_fit(omega.data(), n, y.data(), o)));
    kandu::DenseKernel dense(omega.data(), n);
    std::vector<double> want_f;
    kandu::smo_fit_source(dense, y.data(), o, nullptr, &want_f);
    CHECK(same_bits(f, want_f));
  }
  return 0;
}
