// Working state of one smo_fit call, shared by the solver's stages
// (set-up, loop, steps, freezing check, finish). Private to src/solver.
#ifndef KANDU_SOLVER_SMO_STATE_H
#define KANDU_SOLVER_SMO_STATE_H

#include <cstdint>
#include <limits>
#include <vector>

#include "solver/fit_monitor.h"
#include "solver/smo.h"

namespace kandu {

// A coefficient within this distance of 0 or of its box counts as at the
// bound; every bound test is strict against it.
constexpr double bound_margin = 1e-10;
// Floor of the curvature in second-order gains (never in step lengths).
constexpr double curvature_floor = 1e-12;

// True when numerator / denominator, rounded to double, cannot be strictly
// greater than best; decided without dividing, so that scans for the largest
// gain divide only for candidates that may win. best x denominator is formed
// with a relative margin (2^-40) far wider than its two roundings, and used
// only when it is finite and normal, so a true answer is always exact; a
// false answer just means "divide and compare".
inline bool quotient_cannot_exceed(double numerator, double denominator, double best) {
  if (best == std::numeric_limits<double>::infinity()) return true;
  if (!(best > 0.0)) return false;
  const double bound = best * denominator;
  if (!(bound >= 0x1p-960 && bound <= std::numeric_limits<double>::max())) return false;
  return numerator <= bound * (1.0 - 0x1p-40);
}

// Bits of SolverState::member.
constexpr unsigned member_active_alpha = 1;
constexpr unsigned member_active_star = 2;
constexpr unsigned member_up_alpha = 4;   // active, alpha < box - bound_margin
constexpr unsigned member_low_alpha = 8;  // active, alpha > bound_margin
constexpr unsigned member_low_star = 16;  // active, alpha_star > bound_margin
constexpr unsigned member_up_star = 32;   // active, alpha_star < box - bound_margin

struct SolverState {
  // Inputs, read only, owned by the caller. Omega is set by the dense
  // set-up only (for column() below); the stages read the kernel through
  // the fit's kernel source (dense_kernel.h).
  const double* Omega = nullptr;
  std::int64_t n = 0;
  const double* y = nullptr;
  const FitOptions* opts = nullptr;

  // Scalars fixed at set-up.
  double one_minus_e = 1.0;  // lower tube factor 1 - eps/100
  double one_plus_e = 1.0;   // upper tube factor 1 + eps/100
  double y_mean = 0.0;
  double tol_abs = 0.0;
  std::int64_t check_interval = 1;

  // Per-sample constants.
  std::vector<double> box;
  std::vector<double> box_upper;  // box - bound_margin, the upper bound test
  std::vector<double> kdiag;
  bool unit_diagonal = false;  // every kdiag is exactly 1 (Gaussian kernels)
  std::vector<std::int64_t> freeze_limit_alpha;
  std::vector<std::int64_t> freeze_limit_star;

  // Coefficients and selection values (tube edge minus f).
  std::vector<double> alpha;
  std::vector<double> alpha_star;
  std::vector<double> lo_margin;
  std::vector<double> hi_margin;

  // Activity: flags, consecutive qualifying checks, and the count of set
  // flags (kept in step with the flags so tracing needs no sweep).
  std::vector<std::uint8_t> active_alpha;
  std::vector<std::uint8_t> active_star;
  std::vector<std::int64_t> freeze_count_alpha;
  std::vector<std::int64_t> freeze_count_star;
  std::int64_t active_count = 0;

  // The flags and list memberships of each sample as bits (member_* above),
  // derived from the flags and coefficients: the loop's sweeps read one byte
  // per sample instead of both coefficients, the box and both flags, and no
  // index list is ever built. Refreshed by the loop whenever a flag or
  // coefficient changes.
  std::vector<std::uint8_t> member;

  // Work vectors of the full product. f_fresh: f_vec and both margins are
  // the full product's for the coefficients as they stand (no move since
  // the last one), so that the finish need not repeat it.
  std::vector<double> coef_diff;
  std::vector<double> f_vec;
  bool f_fresh = false;

  // Loop counters and records.
  std::int64_t iter = 0;
  std::int64_t reconstructions = 0;
  std::int64_t joint_updates = 0;
  std::int64_t k2_fallbacks = 0;
  std::vector<std::uint8_t> block_used;
  std::vector<double> delta_history;
  std::vector<std::int32_t> active_history;
  bool converged = false;

  // Curvature met by the pair steps, recorded by the monitored loop only
  // (see CurvatureReport in smo_source.h).
  std::int64_t nonpositive_steps = 0;
  std::int64_t negative_steps = 0;
  double min_relative_curvature = std::numeric_limits<double>::infinity();

  // Column c of a dense Omega, for callers that hold one. The stages read
  // kernel values only through the columns the loop requests from its
  // kernel source and hands to them, kdiag, and the full product
  // (recompute_margins).
  const double* column(std::int64_t c) const { return Omega + c * n; }
};

// The pair a pass moves: i from the up set, j from the low set, with the
// sides they move on and their selection values.
struct PassPair {
  std::int64_t i = -1;
  bool i_is_alpha = true;
  double m_up = 0.0;
  std::int64_t j = -1;
  bool j_is_alpha = true;
  double m_j = 0.0;
};

// The member byte of sample k from its flags and coefficients.
inline std::uint8_t membership(const SolverState& s, std::int64_t k) {
  const bool act_a = s.active_alpha[k] != 0;
  const bool act_s = s.active_star[k] != 0;
  const double a = s.alpha[k];
  const double as = s.alpha_star[k];
  const double upper = s.box_upper[k];
  unsigned b = 0;
  if (act_a) b |= member_active_alpha;
  if (act_s) b |= member_active_star;
  if (act_a && a < upper) b |= member_up_alpha;
  if (act_a && a > bound_margin) b |= member_low_alpha;
  if (act_s && as > bound_margin) b |= member_low_star;
  if (act_s && as < upper) b |= member_up_star;
  return static_cast<std::uint8_t>(b);
}

// Builds the working state: boxes, freeze limits, diagonal, coefficients
// (zero or warm start), margins, flags, counters and buffers. Kernel: a
// kernel-column source (dense_kernel.h) of kernel.rows() samples; the
// library instantiates DenseKernel and OnDemandKernel. weights: null, or
// kernel.rows() case weights w_i > 0 that turn each box into
// (100 C w_i) / y_i (w_i = 1 gives the unweighted box's bits).
// warm_product: a warm start's margins from the kernel's product; false
// leaves them (and f) at zero, not fresh, for a caller that takes the
// product itself.
template <class Kernel>
void setup_state(SolverState& s, Kernel& kernel, const double* y, const FitOptions& opts,
                 const double* weights = nullptr, bool warm_product = true);
// The same on a dense N x N Omega (also sets s.Omega).
void setup_state(SolverState& s, const double* Omega, std::int64_t n,
                 const double* y, const FitOptions& opts);

// coef_diff = alpha - alpha_star, f_vec = K coef_diff (the kernel's full
// product), then both margins of every sample recomputed from y and f_vec.
template <class Kernel>
void recompute_margins(SolverState& s, Kernel& kernel);
// The same on s.Omega (one dgemv_).
void recompute_margins(SolverState& s);

// The build of the pass's sweeps that runs (defined in smo_sweep.h).
enum class SweepIsa;
// The sweeps split across threads (sweep_threads.h).
class SweepThreads;

// Runs passes until a way out of the loop, with the given build of the
// sweeps; sets s.converged and s.iter. Monitored: monitor (may be null)
// hears of the fit every FitMonitor::kPassesPerReport passes, and threads
// (may be null) run the sweeps; without, the loop has neither call at all
// and sweeps on the calling thread.
template <class Kernel, bool Monitored>
void run_loop(SolverState& s, Kernel& kernel, SweepIsa isa, FitMonitor* monitor,
              SweepThreads* threads);
// The same on s.Omega, unmonitored.
void run_loop(SolverState& s, SweepIsa isa);

// Curvature, gap and step length of the pass's pair; false when the pair
// has no room.
struct StepLength {
  double eta_ij = 0.0;
  double gap_ij = 0.0;
  double t = 0.0;
};
// col_i: column pair.i of the kernel.
bool step_length(const SolverState& s, const PassPair& pair, const double* col_i,
                 StepLength* step);

// The step's change of both margins: t (col_i - col_j), then step_pq
// (col_p - col_q) when a second pair moved.
struct MarginChange {
  int pairs = 0;  // 0: none, 1: first pair, 2: both pairs
  const double* col_i = nullptr;
  const double* col_j = nullptr;
  double t = 0.0;
  const double* col_p = nullptr;
  const double* col_q = nullptr;
  double s = 0.0;
};

// Moves and clips the pair (and the second pair when `joint` found one),
// counts the joint step's use, and returns the margin change still to be
// applied. col_i, col_j: columns pair.i and pair.j; col_q: column joint.q
// when joint.found (the change keeps these pointers, and joint.col_p).
MarginChange move_pairs(SolverState& s, const PassPair& pair, double t,
                        const BlockK4Result& joint, const double* col_i,
                        const double* col_j, const double* col_q);

// Applies a margin change to the active coefficients' margins.
void update_margins(SolverState& s, const MarginChange& change, SweepIsa isa);

// The joint step's choice of p from the best up candidate of each side
// (i excluded on its own side): p_alpha with lo_margin d_value (-inf when
// there is none), p_star with hi_margin e_value (p_star -1 when none).
struct UpCandidates {
  std::int64_t p_alpha = -1;
  double d_value = 0.0;
  std::int64_t p_star = -1;
  double e_value = 0.0;
};
struct SecondUp {
  bool found = false;
  std::int64_t p = -1;
  bool p_is_alpha = false;
  double m_p = 0.0;
};
// p as try_block_k4 chooses it, not yet checked against i, j and tol_abs.
SecondUp choose_second_up(const UpCandidates& c);

// The rest of try_block_k4 once q is chosen (q and its rating; q = -1 when
// no candidate was rated): the rating, gap, curvature, interaction and room
// tests, and the result. col_p: column up.p of Omega.
BlockK4Result finish_block_k4(const SecondUp& up, const double* col_p,
                              std::int64_t q, bool q_is_alpha, double q_rating,
                              double eta_ij, double gap_ij, const double* col_i,
                              const double* col_j, const double* kdiag,
                              const double* lo_margin, const double* hi_margin,
                              const double* alpha, const double* alpha_star,
                              const double* box);

// Periodic check: counts consecutive qualifying checks of coefficients at a
// bound beyond the pass's extremes m_up / m_low and freezes those that reach
// their limit.
void freeze_check(SolverState& s, double m_up, double m_low);

// Appends the pass's delta and active count to the histories.
void record_trace(SolverState& s, double delta);

// Final margins, intercept, usage rates; moves vectors into the result
// (and f_vec, the final product K (alpha - alpha_star), into *f when f is
// not null).
template <class Kernel>
void finish(SolverState& s, Kernel& kernel, FitResult& result, std::vector<double>* f);
// The same on s.Omega.
void finish(SolverState& s, FitResult& result);

}  // namespace kandu

#endif  // KANDU_SOLVER_SMO_STATE_H
