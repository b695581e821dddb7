// Fit footprint from the element types of the solver's and the kernel
// source's buffers, so that a new or wider buffer changes the count here.
#include "memory/fit_footprint.h"

#include <algorithm>

#include "columns/column_cache.h"
#include "kernels/kernel_tiles.h"
#include "solver/smo.h"
#include "solver/smo_state.h"
#include "solver/working_set.h"

namespace kandu {

namespace {

// Bytes of one element of a std::vector member.
template <class Vector>
constexpr double element_bytes() {
  return static_cast<double>(sizeof(typename Vector::value_type));
}

using S = SolverState;

}  // namespace

FitFootprint fit_footprint(std::int64_t n_rows, std::int64_t p_features,
                           std::int64_t max_iter, bool trace, bool on_demand,
                           bool working_set, std::int64_t set_size) {
  const double n = static_cast<double>(std::max<std::int64_t>(0, n_rows));
  const double p = static_cast<double>(std::max<std::int64_t>(0, p_features));
  const double passes = static_cast<double>(std::max<std::int64_t>(0, max_iter));

  // The solver's vectors of n elements (the coefficients and f are moved
  // into the result, not copied).
  const double per_sample =
      element_bytes<decltype(S::box)>() + element_bytes<decltype(S::box_upper)>() +
      element_bytes<decltype(S::kdiag)>() +
      element_bytes<decltype(S::freeze_limit_alpha)>() +
      element_bytes<decltype(S::freeze_limit_star)>() + element_bytes<decltype(S::alpha)>() +
      element_bytes<decltype(S::alpha_star)>() + element_bytes<decltype(S::lo_margin)>() +
      element_bytes<decltype(S::hi_margin)>() + element_bytes<decltype(S::active_alpha)>() +
      element_bytes<decltype(S::active_star)>() +
      element_bytes<decltype(S::freeze_count_alpha)>() +
      element_bytes<decltype(S::freeze_count_star)>() + element_bytes<decltype(S::member)>() +
      element_bytes<decltype(S::coef_diff)>() + element_bytes<decltype(S::f_vec)>();
  // Per allowed pass: the joint step's record, and the trace's histories.
  double per_pass = element_bytes<decltype(S::block_used)>();
  if (trace) {
    per_pass += element_bytes<decltype(FitResult::delta_history)>() +
                element_bytes<decltype(FitResult::active_history)>();
  }
  // The host's copies of alpha, alpha_star and f, made while the solver's
  // are alive, and of the histories.
  const double host_copies =
      n * (element_bytes<decltype(FitResult::alpha)>() +
           element_bytes<decltype(FitResult::alpha_star)>() + element_bytes<decltype(S::f_vec)>()) +
      (trace ? passes * (element_bytes<decltype(FitResult::delta_history)>() +
                         element_bytes<decltype(FitResult::active_history)>())
             : 0.0);

  // Features packed in panels (rows padded to whole panels) and as rows.
  const double panel_rows =
      n + static_cast<double>(kernel_detail::kPanelRows - 1);
  const double packed = (panel_rows * p + n * p) * sizeof(double);

  FitFootprint out;
  out.own_bytes = n * per_sample + passes * per_pass + host_copies;
  if (on_demand) {
    out.pinned_columns = std::min<std::int64_t>(std::max<std::int64_t>(0, n_rows),
                                                ColumnCache::kHeldColumns);
    // The columns' packed features; the product's copy of the rows it
    // computes (at most all, packed in panels) and its three index lists;
    // the cache's column-to-slot map.
    out.own_bytes += packed + panel_rows * p * sizeof(double) +
                     3 * n * sizeof(std::int64_t) + n * sizeof(std::int64_t);
  } else {
    // kernel_matrix_threaded's packed copies of the rows.
    out.own_bytes += packed;
  }
  // The working-set solver keeps the pair solver's state and adds its own.
  if (working_set) out.own_bytes += working_set_own_bytes(n_rows, p_features, set_size);
  return out;
}

}  // namespace kandu
