// Choice of the second pair of the joint four-variable step.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "solver/smo_state.h"

namespace kandu {

SecondUp choose_second_up(const UpCandidates& c) {
  // A value counts only when it is not -infinity (nor NaN); equal values
  // favour the alpha side.
  SecondUp up;
  if (c.p_star >= 0) {
    if (c.d_value >= c.e_value && c.d_value >= -DBL_MAX) {
      up.p = c.p_alpha;
      up.p_is_alpha = true;
      up.m_p = c.d_value;
    } else if (c.e_value >= -DBL_MAX) {
      up.p = c.p_star;
      up.p_is_alpha = false;
      up.m_p = c.e_value;
    } else {
      return up;
    }
  } else if (c.d_value >= -DBL_MAX) {
    up.p = c.p_alpha;
    up.p_is_alpha = true;
    up.m_p = c.d_value;
  } else {
    return up;
  }
  up.found = true;
  return up;
}

BlockK4Result finish_block_k4(const SecondUp& up, const double* col_p,
                              std::int64_t q, bool q_is_alpha, double q_rating,
                              double eta_ij, double gap_ij, const double* col_i,
                              const double* col_j, const double* kdiag,
                              const double* lo_margin, const double* hi_margin,
                              const double* alpha, const double* alpha_star,
                              const double* box) {
  BlockK4Result result;
  if (q < 0 || !(q_rating > 0.0)) return result;
  const std::int64_t p = up.p;
  const double k_pp = col_p[p];

  const double m_q = q_is_alpha ? lo_margin[q] : hi_margin[q];
  const double gap_pq = up.m_p - m_q;
  if (!(gap_pq > 0.0)) return result;
  const double eta_pq = (k_pp - 2.0 * col_p[q]) + kdiag[q];
  if (!(eta_pq > 0.0)) return result;

  // Both unconstrained steps together must still improve the quadratic
  // model whatever the sign of the curvature the two directions share;
  // 1.0000000001 asks for a relative margin of 1e-10.
  const double left = (gap_pq * gap_pq) * eta_ij + (gap_ij * gap_ij) * eta_pq;
  const double cross = ((col_i[p] - col_i[q]) - col_j[p]) + col_j[q];
  const double right = 2.0 * std::fabs(cross * gap_ij * gap_pq) * 1.0000000001;
  if (!(left > right)) return result;

  const double room_p = up.p_is_alpha ? box[p] - alpha[p] : alpha_star[p];
  const double room_q = q_is_alpha ? alpha[q] : box[q] - alpha_star[q];
  const double room = std::min(room_p, room_q);
  if (!(room > 0.0)) return result;

  result.found = true;
  result.p = p;
  result.q = q;
  result.p_is_alpha = up.p_is_alpha;
  result.q_is_alpha = q_is_alpha;
  result.step_pq = std::min(gap_pq / eta_pq, room);
  result.col_p = col_p;
  return result;
}

BlockK4Result try_block_k4(
    std::int64_t n, const double* Omega, std::int64_t i, std::int64_t j,
    bool i_is_alpha, bool /*j_is_alpha*/, double eta_ij, double gap_ij,
    const double* col_i, const double* col_j, const double* kdiag,
    const double* lo_margin, const double* hi_margin, const double* alpha,
    const double* alpha_star, const double* box,
    const std::int64_t* up_alpha, std::int64_t n_up_alpha,
    const std::int64_t* low_star, std::int64_t n_low_star,
    const std::int64_t* low_alpha, std::int64_t n_low_alpha,
    const std::int64_t* up_star, std::int64_t n_up_star,
    double tol_abs, double alpha_couple) {
  constexpr double minus_inf = -std::numeric_limits<double>::infinity();

  // Up candidates on each side, i excluded on its own side; first entry
  // wins, later ones only when strictly greater.
  UpCandidates cand;
  cand.d_value = minus_inf;
  cand.e_value = minus_inf;
  for (std::int64_t t = 0; t < n_up_alpha; ++t) {
    const std::int64_t k = up_alpha[t];
    if (i_is_alpha && k == i) continue;
    if (cand.p_alpha < 0 || lo_margin[k] > cand.d_value) {
      cand.p_alpha = k;
      cand.d_value = lo_margin[k];
    }
  }
  for (std::int64_t t = 0; t < n_low_star; ++t) {
    const std::int64_t k = low_star[t];
    if (!i_is_alpha && k == i) continue;
    if (cand.p_star < 0 || hi_margin[k] > cand.e_value) {
      cand.p_star = k;
      cand.e_value = hi_margin[k];
    }
  }
  const SecondUp up = choose_second_up(cand);
  // The best up candidate is not replaced by a lower-ranked one.
  if (!up.found || up.p == i || up.p == j || !(up.m_p > tol_abs)) return BlockK4Result();
  const std::int64_t p = up.p;
  const double m_p = up.m_p;

  // q: the low candidate of largest gain, discounted by its kernel
  // correlation with i (strongly coupled directions interfere).
  const double* col_p = Omega + p * n;
  const double k_pp = col_p[p];
  const double threshold = m_p - tol_abs;
  std::int64_t q = -1;
  bool q_is_alpha = false;
  double best_rating = minus_inf;
  const bool couple_non_negative = alpha_couple >= 0.0;
  auto consider = [&](std::int64_t a, double m_a, bool a_is_alpha) {
    if (a == i || a == j || a == p) return;
    if (!(threshold > m_a)) return;
    const double eta_pa = (k_pp - 2.0 * col_p[a]) + kdiag[a];
    const double d = m_p - m_a;
    const double floored = std::max(eta_pa, curvature_floor);
    // With a non-negative alpha_couple the rating is at most the gain, so a
    // gain that cannot beat the best rating spares the division and sqrt.
    if (couple_non_negative && quotient_cannot_exceed(d * d, floored, best_rating)) return;
    const double gain = (d * d) / floored;
    const double kk = kdiag[a] * kdiag[i];
    const double c = kk > 0.0 ? (std::fabs(col_i[a]) / std::sqrt(kk)) * alpha_couple
                              : alpha_couple;
    const double rating = (1.0 - c) * gain;
    if (rating > best_rating) {
      best_rating = rating;
      q = a;
      q_is_alpha = a_is_alpha;
    }
  };
  for (std::int64_t t = 0; t < n_low_alpha; ++t) {
    const std::int64_t a = low_alpha[t];
    consider(a, lo_margin[a], true);
  }
  for (std::int64_t t = 0; t < n_up_star; ++t) {
    const std::int64_t a = up_star[t];
    consider(a, hi_margin[a], false);
  }
  return finish_block_k4(up, col_p, q, q_is_alpha, best_rating, eta_ij, gap_ij, col_i, col_j,
                         kdiag, lo_margin, hi_margin, alpha, alpha_star, box);
}

}  // namespace kandu
