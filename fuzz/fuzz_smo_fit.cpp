// libFuzzer target for kandu::smo_fit: the bytes become a problem of 0 to 12
// samples (kernel matrices that are proper kernels, symmetric junk or
// asymmetric junk; targets that may be zero, negative or not finite), every
// option (extreme counts, NA as -2^31, warm starts of either legal length or
// a wrong one, out-of-box values) and, now and then, an impossible N. The
// solver must not crash, must raise exactly the length errors its contract
// names, must return a result that keeps every invariant of FitResult, and
// every build of its sweeps that the CPU runs must give the same bits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_builds.h"
#include "fuzz/fuzz_input.h"
#include "solver/smo.h"
#include "solver/smo_sweep.h"

namespace {

using kandu_fuzz::ByteReader;
using kandu_fuzz::same_double;

// Positive max_iter values are capped so that one run stays quick; negative
// ones are kept as they are, since they must fail before allocating.
constexpr std::int64_t max_iter_cap = 3000;

#define CHECK(cond) KANDU_FUZZ_CHECK(cond)
using kandu_fuzz::fail;

std::vector<double> make_omega(ByteReader& in, std::int64_t n) {
  const std::size_t un = static_cast<std::size_t>(n);
  std::vector<double> omega(un * un, 0.0);
  const std::uint8_t mode = in.u8() % 4;
  if (mode <= 1) {
    // A proper kernel of small integer-valued features: RBF or linear.
    const std::int64_t p = 1 + in.u8() % 3;
    std::vector<double> x(un * static_cast<std::size_t>(p));
    for (double& v : x) v = static_cast<std::int8_t>(in.u8()) / 8.0;
    const double sigma = in.nice_double();
    for (std::int64_t i = 0; i < n; ++i) {
      for (std::int64_t j = 0; j < n; ++j) {
        double acc = 0.0;
        for (std::int64_t k = 0; k < p; ++k) {
          const double a = x[i + k * n], b = x[j + k * n];
          acc += mode == 0 ? (a - b) * (a - b) : a * b;
        }
        omega[i + j * n] = mode == 0 ? std::exp(-acc / (2.0 * sigma * sigma)) : acc;
      }
    }
  } else if (mode == 2) {
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t i = j; i < n; ++i) {
        omega[i + j * n] = omega[j + i * n] = in.any_double();
      }
    }
  } else {
    for (double& v : omega) v = in.any_double();
  }
  return omega;
}

std::vector<double> make_targets(ByteReader& in, std::int64_t n) {
  std::vector<double> y(static_cast<std::size_t>(n));
  const std::uint8_t mode = in.u8() % 3;
  for (double& v : y) v = mode == 1 ? in.any_double() : in.nice_double();
  if (mode == 2 && n > 0) {
    // One awkward target among ordinary ones: zero, negative or not finite.
    const double awkward[] = {0.0, -0.0, -1.0, -1e-300,
                              std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), 1e-320};
    y[in.u8() % n] = awkward[in.u8() % 8];
  }
  return y;
}

double make_scalar(ByteReader& in, double fallback) {
  switch (in.u8() % 4) {
    case 0: return fallback;
    case 1: return in.nice_double() / 16.0;
    case 2: return in.nice_double();
    default: return in.any_double();
  }
}

std::int64_t make_max_iter(ByteReader& in) {
  switch (in.u8() % 5) {
    case 0: return static_cast<std::int64_t>(in.u16() % (max_iter_cap + 1));
    case 1: return in.u8() % 40;
    case 2: {
      const std::int64_t negative[] = {-1, -2, -2147483647 - 1,
                                       std::numeric_limits<std::int64_t>::min(),
                                       -static_cast<std::int64_t>(in.u16()) - 1};
      return negative[in.u8() % 5];
    }
    case 3: return 0;
    default: return std::min<std::int64_t>(in.any_count(), max_iter_cap);
  }
}

std::vector<double> make_warm_start(ByteReader& in, std::int64_t n) {
  std::size_t len = 0;
  const std::uint8_t mode = in.u8() % 6;
  if (mode == 0 || mode == 1) return {};
  if (mode == 5) {
    // Neither empty nor N long.
    len = in.u8() % (static_cast<std::size_t>(n) + 4);
    if (len == 0 || len == static_cast<std::size_t>(n)) len = static_cast<std::size_t>(n) + 1;
  } else {
    len = static_cast<std::size_t>(n);
  }
  std::vector<double> v(len);
  for (double& a : v) {
    a = mode == 2 ? (in.u8() % 9) / 8.0 : mode == 3 ? in.nice_double() : in.any_double();
  }
  return v;
}

bool same_result(const kandu::FitResult& a, const kandu::FitResult& b) {
  auto same_vec = [](const std::vector<double>& u, const std::vector<double>& v) {
    if (u.size() != v.size()) return false;
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (!same_double(u[k], v[k])) return false;
    }
    return true;
  };
  return same_vec(a.alpha, b.alpha) && same_vec(a.alpha_star, b.alpha_star) &&
         same_double(a.b, b.b) && a.converged == b.converged &&
         a.iterations == b.iterations && a.joint_updates == b.joint_updates &&
         a.k2_fallbacks == b.k2_fallbacks &&
         same_double(a.decoupling_rate, b.decoupling_rate) &&
         same_double(a.early_phase_decoupling_rate, b.early_phase_decoupling_rate) &&
         same_double(a.late_phase_decoupling_rate, b.late_phase_decoupling_rate) &&
         same_vec(a.delta_history, b.delta_history) &&
         a.active_history == b.active_history;
}

bool rate_ok(double r) { return r == -1.0 || (r >= 0.0 && r <= 1.0); }

void check_result(const kandu::FitResult& r, std::int64_t n, const double* y,
                  const kandu::FitOptions& o) {
  const std::int64_t cap = std::max<std::int64_t>(0, o.max_iter);
  CHECK(static_cast<std::int64_t>(r.alpha.size()) == n);
  CHECK(static_cast<std::int64_t>(r.alpha_star.size()) == n);
  CHECK(r.delta_history.size() == r.active_history.size());
  CHECK(static_cast<std::int64_t>(r.delta_history.size()) <= cap);
  if (!o.trace) CHECK(r.delta_history.empty());
  for (std::int32_t a : r.active_history) CHECK(a >= 0 && a <= 2 * n);
  CHECK(r.iterations >= 0 && r.iterations <= cap);
  CHECK(r.joint_updates >= 0 && r.k2_fallbacks >= 0);
  CHECK(r.joint_updates + r.k2_fallbacks <= r.iterations);
  CHECK(rate_ok(r.decoupling_rate));
  CHECK(rate_ok(r.early_phase_decoupling_rate));
  CHECK(rate_ok(r.late_phase_decoupling_rate));
  if (!o.block_k4_enabled) {
    CHECK(r.joint_updates == 0 && r.k2_fallbacks == 0);
    CHECK(r.decoupling_rate == -1.0 && r.early_phase_decoupling_rate == -1.0 &&
          r.late_phase_decoupling_rate == -1.0);
  }
  if (o.max_iter <= 0) {
    CHECK(r.iterations == 0 && !r.converged);
    // No pass: the coefficients are the warm start (or zeros), untouched.
    const std::vector<double> zeros(static_cast<std::size_t>(n), 0.0);
    const std::vector<double>& a0 = o.alpha_init.empty() ? zeros : o.alpha_init;
    const std::vector<double>& s0 = o.alpha_star_init.empty() ? zeros : o.alpha_star_init;
    for (std::int64_t i = 0; i < n; ++i) {
      CHECK(same_double(r.alpha[i], a0[i]) && same_double(r.alpha_star[i], s0[i]));
    }
  }
  if (r.converged) CHECK(r.iterations >= 1);

  // From a cold start every coefficient the solver touches is clipped into
  // its box, and the others stay 0: with finite positive boxes all of them
  // end in [0, box_i].
  if (o.alpha_init.empty() && o.alpha_star_init.empty()) {
    for (std::int64_t i = 0; i < n; ++i) {
      const double box = (100.0 * o.C) / y[i];
      if (!(std::isfinite(box) && box > 0.0)) continue;
      CHECK(r.alpha[i] >= 0.0 && r.alpha[i] <= box);
      CHECK(r.alpha_star[i] >= 0.0 && r.alpha_star[i] <= box);
    }
  }
}

enum class Expect { ok, length_max_size, length_reserve, length_any };

void run_fit(const double* omega, std::int64_t n, const double* y,
             const kandu::FitOptions& o, Expect expect) {
  try {
    const kandu::FitResult r = kandu::smo_fit(omega, n, y, o);
    if (expect != Expect::ok) fail("expected a length error, got a result");
    check_result(r, n, y, o);
    // Same input, same bits in every build of the sweeps; the run of the
    // build smo_fit chose also catches reads of stale or uninitialised state.
    for (kandu::SweepIsa isa : kandu::all_sweep_isas) {
      if (!kandu::sweep_isa_supported(isa)) continue;
      const kandu::FitResult again = kandu::smo_fit_with_sweeps(omega, n, y, o, isa);
      CHECK(same_result(r, again));
      kandu_fuzz::builds.count(isa);
    }
  } catch (const std::length_error& e) {
    const std::string msg = e.what();
    switch (expect) {
      case Expect::ok: fail("unexpected std::length_error");
      case Expect::length_max_size:
        CHECK(msg == "cannot create std::vector larger than max_size()");
        break;
      case Expect::length_reserve: CHECK(msg == "vector::reserve"); break;
      case Expect::length_any: break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kandu_fuzz::report_builds_at_exit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const std::uint8_t head = in.u8();

  if (head >= 0xF8) {
    // An N no vector can hold (or a negative one): refused before anything
    // is read or allocated, so small buffers are safe here.
    const std::int64_t bad_n[] = {-1, std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max(),
                                  static_cast<std::int64_t>(std::vector<double>().max_size()) + 1};
    const double one = 1.0;
    kandu::FitOptions o;
    o.max_iter = 10;
    run_fit(&one, bad_n[head % 4], &one, o, Expect::length_max_size);
    return 0;
  }

  const std::int64_t n = head % 13;
  const std::vector<double> omega = make_omega(in, n);
  const std::vector<double> y = make_targets(in, n);

  kandu::FitOptions o;
  o.C = make_scalar(in, 1.0);
  o.eps = make_scalar(in, 0.1);
  o.tol = make_scalar(in, 0.001);
  o.alpha_couple = make_scalar(in, 0.5);
  o.max_iter = make_max_iter(in);
  o.n_check = in.u8() % 2 ? -1 : in.any_count();
  o.n_freeze = in.u8() % 2 ? 5 : in.any_count();
  const std::uint8_t flags = in.u8();
  o.block_k4_enabled = (flags & 1) == 0;
  o.trace = (flags & 2) != 0;
  o.warm_start_check = (flags & 4) != 0;
  o.alpha_init = make_warm_start(in, n);
  o.alpha_star_init = make_warm_start(in, n);

  auto bad_len = [n](const std::vector<double>& v) {
    return !v.empty() && static_cast<std::int64_t>(v.size()) != n;
  };
  Expect expect = Expect::ok;
  if (bad_len(o.alpha_init) || bad_len(o.alpha_star_init)) {
    expect = Expect::length_any;
  } else if (o.max_iter < 0 && o.block_k4_enabled) {
    expect = Expect::length_max_size;
  } else if (o.max_iter < 0 && o.trace) {
    expect = Expect::length_reserve;
  }

  // The solver must leave its inputs as they were.
  const std::vector<double> omega_before = omega;
  const std::vector<double> y_before = y;
  run_fit(omega.data(), n, y.data(), o, expect);
  for (std::size_t k = 0; k < omega.size(); ++k) CHECK(same_double(omega[k], omega_before[k]));
  for (std::size_t k = 0; k < y.size(); ++k) CHECK(same_double(y[k], y_before[k]));
  return 0;
}
