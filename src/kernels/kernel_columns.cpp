// Kernel columns on demand from packed features, through the panel sums of
// kernel_tiles.h at vector speed (kernel_sums.h).
#include "kernels/kernel_columns.h"

#include "kernels/kernel_tiles.h"

namespace kandu {

using namespace kernel_detail;

KernelColumns::KernelColumns(const double* x, std::int64_t n, std::int64_t p,
                             const KernelParams& params)
    : n_(n < 0 ? 0 : n),
      p_(p < 0 ? 0 : p),
      params_(params),
      panels_(pack_panels(x, n_, p_)),
      rows_(pack_rows(x, n_, p_)) {}

void KernelColumns::fill_rows(std::int64_t c, std::int64_t row_begin,
                              std::int64_t row_end, double* out) const {
  const double* z = rows_.data() + c * p_;
  with_kernel(params_, [&](auto term, const auto& finish) {
    panel_rows<decltype(term)>(panels_.data(), z, p_, row_begin, row_end,
                               finish, out, FastPanelSums{});
  });
}

void KernelColumns::pack_subset(const std::int64_t* rows, std::int64_t count,
                                std::vector<double>* panels) const {
  const std::int64_t n_panels = (count + kPanelRows - 1) / kPanelRows;
  panels->assign(static_cast<std::size_t>(n_panels * p_ * kPanelRows), 0.0);
  if (p_ == 0) return;  // no features: nothing to pack
  double* out = panels->data();
  for (std::int64_t r = 0; r < count; ++r) {
    const double* row = rows_.data() + rows[r] * p_;
    double* panel = out + (r / kPanelRows) * p_ * kPanelRows + r % kPanelRows;
    for (std::int64_t k = 0; k < p_; ++k) panel[k * kPanelRows] = row[k];
  }
}

void KernelColumns::fill_subset_rows(const double* subset_panels,
                                     std::int64_t c, std::int64_t begin,
                                     std::int64_t end, double* out) const {
  const double* z = rows_.data() + c * p_;
  with_kernel(params_, [&](auto term, const auto& finish) {
    panel_rows<decltype(term)>(subset_panels, z, p_, begin, end, finish, out,
                               FastPanelSums{});
  });
}

void KernelColumns::fill_column(std::int64_t c, double* out,
                                ThreadPool& pool) const {
  // A short column costs less than waking the other threads.
  if (n_ < kMinThreadedRows) {
    fill_rows(c, 0, n_, out);
    return;
  }
  pool.for_ranges(n_, kPanelRows,
                  [this, c, out](std::int64_t begin, std::int64_t end, int) {
                    fill_rows(c, begin, end, out + begin);
                  });
}

void KernelColumns::fill_diagonal(double* out) const {
  // Entry (i, i) by the same panel sums as the dense matrix's diagonal
  // tiles: the panel of row i against row i, keeping only sum i.
  for (std::int64_t i = 0; i < n_; ++i) {
    fill_rows(i, i, i + 1, out + i);
  }
}

}  // namespace kandu
