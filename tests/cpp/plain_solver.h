// The solver written the plain way, as the reference the library's fast
// paths are compared with: the six index lists rebuilt every pass, every
// selection a scan in list order, the joint step through try_block_k4 on
// the lists, and margin updates over the active lists. It shares the
// library's set-up, step length, move, freezing check and finish.
#ifndef KANDU_TESTS_PLAIN_SOLVER_H
#define KANDU_TESTS_PLAIN_SOLVER_H

#include <cstdint>
#include <vector>

#include "solver/smo.h"
#include "solver/smo_state.h"

namespace kandu_test {

// Ascending sample indices.
using IndexList = std::vector<std::int64_t>;

// The lists of a pass, by the flags and coefficients as they stand.
struct PlainLists {
  IndexList active_alpha, active_star;
  IndexList up_alpha, low_alpha, up_star, low_star;
};
PlainLists plain_lists(const kandu::SolverState& s);

// The two-variable step on the pass's pair: step length, the joint step's
// second pair (when enabled) chosen from the lists, the move, and the
// margins of the coefficients in the lists' active members updated. False
// when the pair has no room (nothing is changed).
bool plain_two_variable_step(kandu::SolverState& s, const PlainLists& lists,
                             const kandu::PassPair& pair);

// Passes until a way out of the loop, as run_loop.
void plain_loop(kandu::SolverState& s);

// smo_fit with the plain loop.
kandu::FitResult plain_fit(const double* omega, std::int64_t n, const double* y,
                           const kandu::FitOptions& o);

}  // namespace kandu_test

#endif  // KANDU_TESTS_PLAIN_SOLVER_H
