// Records crossing between the host binding and the relative-tube SVR solver,
// and the solver's two public functions: smo_fit and try_block_k4.
#ifndef KANDU_SOLVER_SMO_H
#define KANDU_SOLVER_SMO_H

#include <cstdint>
#include <vector>

namespace kandu {

// What the caller asks of a fit. A default-constructed record holds the
// defaults the binding uses for options that are not given.
struct FitOptions {
  double C = 1.0;                 // box scale: box_i = 100 C / y_i
  double eps = 0.1;               // tube half-width, percent of the target
  double tol = 0.001;             // relative stopping tolerance
  std::int64_t max_iter = 100000; // cap on passes of the main loop
  std::int64_t n_check = -1;      // passes between freezing checks; < 0: min(N, 1000)
  std::int64_t n_freeze = 5;      // base of the per-sample freeze thresholds
  bool block_k4_enabled = true;   // try the joint four-variable step each pass
  double alpha_couple = 0.5;      // coupling weight of the joint step
  bool warm_start_check = false;  // stored only; the solver never reads it
  std::vector<double> alpha_init;      // warm start for alpha (empty: cold)
  std::vector<double> alpha_star_init; // warm start for alpha_star (empty: cold)
  bool trace = false;             // record per-pass histories
};

// What smo_fit hands back. Rates are -1.0 when not measured.
struct FitResult {
  std::vector<double> alpha;       // coefficients of the lower tube edges
  std::vector<double> alpha_star;  // coefficients of the upper tube edges
  double b = 0.0;                  // intercept
  bool converged = false;          // stopping rule met with every coefficient active
  std::int64_t iterations = 0;     // passes run, at most max_iter
  std::int64_t joint_updates = 0;  // passes that applied the joint step
  std::int64_t k2_fallbacks = 0;   // passes (joint step enabled) that moved one pair only
  double decoupling_rate = -1.0;
  double early_phase_decoupling_rate = -1.0;
  double late_phase_decoupling_rate = -1.0;
  std::vector<double> delta_history;        // per traced pass: m_up - m_low
  std::vector<std::int32_t> active_history; // per traced pass: active coefficients
};

// Second pair proposed by try_block_k4. Left exactly as initialised when no
// second pair is proposed.
struct BlockK4Result {
  bool found = false;
  std::int64_t p = -1;           // up member of the second pair
  std::int64_t q = -1;           // low member of the second pair
  bool p_is_alpha = false;       // p moves alpha_p (true) or alpha_star_p
  bool q_is_alpha = false;       // q moves alpha_q (true) or alpha_star_q
  double step_pq = 0.0;          // step of the second pair, > 0 when found
  const double* col_p = nullptr; // column p of Omega (borrowed)
};

// Solves the dual of the relative-tube SVR
//   min_{a, a*}  1/2 (a - a*)' Omega (a - a*) - sum_i a_i y_i (1 - e)
//                                             + sum_i a*_i y_i (1 + e)
//   s.t.  sum_i (a_i - a*_i) = 0,  0 <= a_i, a*_i <= 100 C / y_i,  e = eps / 100
// by sequential minimal optimisation over the 2N coefficients.
//   Omega: N x N kernel matrix, column-major, read only, never copied.
//   y:     N targets (expected positive; not checked), read only.
// Throws std::length_error for impossible sizes (N beyond what a vector can
// hold; a negative max_iter with the joint step or tracing; a warm-start
// vector whose length is neither 0 nor N) and std::bad_alloc when memory
// runs out. No other error is reported; what is not measured is -1.
FitResult smo_fit(const double* Omega, std::int64_t n, const double* y,
                  const FitOptions& opts);

// Chooses a second pair (p, q), disjoint from the first pair (i, j), to move
// in the same pass: p is the best up candidate other than i, q the low
// candidate of largest second-order gain discounted by its kernel coupling
// with i. The pair is accepted only when the quadratic model still improves
// with both pairs' unconstrained steps for either sign of their interaction.
// Reads its inputs only; the index lists hold n_* ascending sample indices.
BlockK4Result try_block_k4(
    std::int64_t n, const double* Omega, std::int64_t i, std::int64_t j,
    bool i_is_alpha, bool j_is_alpha, double eta_ij, double gap_ij,
    const double* col_i, const double* col_j, const double* kdiag,
    const double* lo_margin, const double* hi_margin, const double* alpha,
    const double* alpha_star, const double* box,
    const std::int64_t* up_alpha, std::int64_t n_up_alpha,
    const std::int64_t* low_star, std::int64_t n_low_star,
    const std::int64_t* low_alpha, std::int64_t n_low_alpha,
    const std::int64_t* up_star, std::int64_t n_up_star,
    double tol_abs, double alpha_couple);

}  // namespace kandu

#endif  // KANDU_SOLVER_SMO_H
