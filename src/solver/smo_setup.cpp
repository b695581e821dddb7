// Set-up of a fit: per-sample bounds and thresholds, coefficients, margins,
// flags and buffers; and the full product that recomputes the margins.
#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "columns/on_demand_kernel.h"
#include "solver/blas.h"
#include "solver/dense_kernel.h"
#include "solver/smo_state.h"

namespace kandu {

namespace {

// A rounded quotient as a signed 64-bit count; floor_value when it is not
// finite or does not fit, and never below floor_value.
std::int64_t limit_from_quotient(double rounded, std::int64_t floor_value) {
  // 2^63 is exactly representable; [-2^63, 2^63) is the int64 range.
  constexpr double two63 = 9223372036854775808.0;
  if (!(rounded >= -two63 && rounded < two63)) return floor_value;
  const auto v = static_cast<std::int64_t>(rounded);
  return std::max(floor_value, v);
}

void check_warm_start_length(const std::vector<double>& v, std::int64_t n,
                             const char* name) {
  if (!v.empty() && static_cast<std::int64_t>(v.size()) != n) {
    throw std::length_error(std::string("`") + name +
                            "` must be empty or have length N");
  }
}

}  // namespace

template <class Kernel>
void setup_state(SolverState& s, Kernel& kernel, const double* y, const FitOptions& opts,
                 const double* weights, bool warm_product) {
  const std::int64_t n = kernel.rows();
  s.n = n;
  s.y = y;
  s.opts = &opts;

  // e is formed by a division (eps * 0.01 would round differently), and the
  // tube factors once from it.
  const double e = opts.eps / 100.0;
  s.one_minus_e = 1.0 - e;
  s.one_plus_e = 1.0 + e;

  if (n < 0 || static_cast<std::uint64_t>(n) > std::vector<double>().max_size()) {
    throw std::length_error("cannot create std::vector larger than max_size()");
  }
  // The solver reads and writes N entries of each warm-start vector.
  check_warm_start_length(opts.alpha_init, n, "alpha_init");
  check_warm_start_length(opts.alpha_star_init, n, "alpha_star_init");

  s.check_interval = opts.n_check >= 0 ? opts.n_check : std::min<std::int64_t>(n, 1000);
  if (s.check_interval < 1) s.check_interval = 1;

  const std::size_t un = static_cast<std::size_t>(n);
  if (n > 0) {
    const double box_scale = 100.0 * opts.C;
    s.box.resize(un);
    if (weights == nullptr) {
      for (std::int64_t i = 0; i < n; ++i) s.box[i] = box_scale / y[i];
    } else {
      // The weight scales the numerator: box_scale * 1.0 is box_scale, so a
      // unit weight gives the unweighted box's bits, and a power-of-two
      // factor moved between C and the weights changes no bit.
      for (std::int64_t i = 0; i < n; ++i) s.box[i] = (box_scale * weights[i]) / y[i];
    }
    s.box_upper.resize(un);
    for (std::int64_t i = 0; i < n; ++i) s.box_upper[i] = s.box[i] - bound_margin;

    // The mean target sets tol_abs and the freeze limits: sum and divide in
    // extended precision, round once.
    long double sum = 0.0L;
    for (std::int64_t i = 0; i < n; ++i) sum += y[i];
    s.y_mean = static_cast<double>(sum / static_cast<long double>(n));
    s.tol_abs = opts.tol * s.y_mean;

    // Small targets keep alpha longer before freezing it, large targets keep
    // alpha_star longer; the two limits round differently on purpose.
    const double nf = static_cast<double>(opts.n_freeze);
    s.freeze_limit_alpha.resize(un);
    s.freeze_limit_star.resize(un);
    for (std::int64_t i = 0; i < n; ++i) {
      s.freeze_limit_alpha[i] = limit_from_quotient(std::ceil((s.y_mean * nf) / y[i]), 5);
      s.freeze_limit_star[i] = limit_from_quotient(std::floor((y[i] * nf) / s.y_mean), 1);
    }

    s.kdiag.resize(un);
    kernel.diagonal(s.kdiag.data());
    s.unit_diagonal = std::all_of(s.kdiag.begin(), s.kdiag.end(), [](double d) { return d == 1.0; });

    s.lo_margin.assign(un, 0.0);
    s.hi_margin.assign(un, 0.0);
    s.alpha.assign(un, 0.0);
    s.alpha_star.assign(un, 0.0);
  }

  // Warm-start values are used as given, neither clipped nor validated.
  if (!opts.alpha_init.empty()) s.alpha = opts.alpha_init;
  if (!opts.alpha_star_init.empty()) s.alpha_star = opts.alpha_star_init;

  s.coef_diff.assign(un, 0.0);
  s.f_vec.assign(un, 0.0);
  s.f_fresh = false;
  if (opts.alpha_init.empty() && opts.alpha_star_init.empty()) {
    // f = 0 on a cold start: the margins are the tube edges, no product.
    for (std::int64_t i = 0; i < n; ++i) {
      s.lo_margin[i] = y[i] * s.one_minus_e;
      s.hi_margin[i] = y[i] * s.one_plus_e;
    }
  } else if (warm_product) {
    recompute_margins(s, kernel);
  }

  s.active_alpha.assign(un, 1);
  s.active_star.assign(un, 1);
  s.freeze_count_alpha.assign(un, 0);
  s.freeze_count_star.assign(un, 0);
  s.active_count = 2 * n;

  // A negative max_iter converts to a huge size_t: these raise the length
  // errors that the caller reports.
  if (opts.block_k4_enabled) {
    s.block_used = std::vector<std::uint8_t>(static_cast<std::size_t>(opts.max_iter));
  }
  if (opts.trace) {
    s.delta_history.reserve(static_cast<std::size_t>(opts.max_iter));
    s.active_history.reserve(static_cast<std::size_t>(opts.max_iter));
  }

  s.member.assign(un, 0);  // filled by the loop from the flags and coefficients

  s.reconstructions = 0;
  s.joint_updates = 0;
  s.k2_fallbacks = 0;
  s.converged = false;
  s.iter = opts.max_iter <= 0 ? 0 : 1;
}

void setup_state(SolverState& s, const double* Omega, std::int64_t n,
                 const double* y, const FitOptions& opts) {
  s.Omega = Omega;
  DenseKernel kernel(Omega, n);
  setup_state(s, kernel, y, opts);
}

void DenseKernel::product(const double* coef, double* f) const {
  if (n_ == 0) return;
  if (n_ > INT_MAX) throw std::length_error("problem too large for BLAS");
  const int n32 = static_cast<int>(n_);
  const int lda = std::max(1, n32);
  const int inc = 1;
  const double one = 1.0;
  const double zero = 0.0;
  dgemv_("N", &n32, &n32, &one, omega_, &lda, coef, &inc, &zero, f, &inc, 1);
}

template <class Kernel>
void recompute_margins(SolverState& s, Kernel& kernel) {
  const std::int64_t n = s.n;
  if (n == 0) return;
  for (std::int64_t k = 0; k < n; ++k) s.coef_diff[k] = s.alpha[k] - s.alpha_star[k];
  kernel.product(s.coef_diff.data(), s.f_vec.data());
  for (std::int64_t k = 0; k < n; ++k) {
    s.lo_margin[k] = s.y[k] * s.one_minus_e - s.f_vec[k];
    s.hi_margin[k] = s.y[k] * s.one_plus_e - s.f_vec[k];
  }
  s.f_fresh = true;
}

void recompute_margins(SolverState& s) {
  DenseKernel kernel(s.Omega, s.n);
  recompute_margins(s, kernel);
}

template void setup_state<DenseKernel>(SolverState&, DenseKernel&, const double*,
                                       const FitOptions&, const double*, bool);
template void setup_state<OnDemandKernel>(SolverState&, OnDemandKernel&, const double*,
                                          const FitOptions&, const double*, bool);
template void recompute_margins<DenseKernel>(SolverState&, DenseKernel&);
template void recompute_margins<OnDemandKernel>(SolverState&, OnDemandKernel&);

}  // namespace kandu
