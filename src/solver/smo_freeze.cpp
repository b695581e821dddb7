// Periodic freezing check of coefficients that sit at a bound.
#include "solver/smo_state.h"

namespace kandu {

void freeze_check(SolverState& s, double m_up, double m_low) {
  const std::int64_t n = s.n;
  // A coefficient at 0 on the alpha side can only rise: it shows no reason
  // to move while its value is below every low candidate; at its box it can
  // only fall and must be above every up candidate. The alpha_star side
  // mirrors this with the bounds swapped. Comparisons are strict, with the
  // extremes from before the pass's step.
  for (std::int64_t a = 0; a < n; ++a) {
    const double x = s.alpha[a];
    const double g = s.lo_margin[a];
    const bool at_lower = x <= bound_margin;
    const bool at_upper = x >= s.box[a] - bound_margin;
    const bool qualifies = s.active_alpha[a] != 0 &&
                           ((at_lower && g < m_low) || (at_upper && g > m_up));
    s.freeze_count_alpha[a] = qualifies ? s.freeze_count_alpha[a] + 1 : 0;
    if (s.freeze_count_alpha[a] >= s.freeze_limit_alpha[a] && s.active_alpha[a]) {
      s.active_alpha[a] = 0;
      --s.active_count;
    }
  }
  for (std::int64_t a = 0; a < n; ++a) {
    const double x = s.alpha_star[a];
    const double h = s.hi_margin[a];
    const bool at_lower = x <= bound_margin;
    const bool at_upper = x >= s.box[a] - bound_margin;
    const bool qualifies = s.active_star[a] != 0 &&
                           ((at_upper && h < m_low) || (at_lower && h > m_up));
    s.freeze_count_star[a] = qualifies ? s.freeze_count_star[a] + 1 : 0;
    if (s.freeze_count_star[a] >= s.freeze_limit_star[a] && s.active_star[a]) {
      s.active_star[a] = 0;
      --s.active_count;
    }
  }
}

}  // namespace kandu
