// Linear, Gaussian (RBF) and polynomial kernel matrices over raw
// column-major arrays, on the calling thread. How entries are computed, and
// in which order, is described in kernel_tiles.h.
#include "kernels/kernels.h"

#include <cstring>
#include <vector>

#include "kernels/kernel_tiles.h"

namespace kandu {

namespace kernel_detail {

std::vector<double> pack_panels(const double* x, std::int64_t h,
                                std::int64_t p) {
  // Rounds up so a partial last panel still gets four slots: h = 6 gives (6 + 3) / 4 = 2 panels,
  // and slots 2 and 3 of the second keep the 0.0 fill, which sum_panel reads like real rows.
  const std::int64_t n_panels = (h + kPanelRows - 1) / kPanelRows;
  std::vector<double> panels(
      static_cast<std::size_t>(n_panels * p * kPanelRows), 0.0);
  for (std::int64_t k = 0; k < p; ++k) {
    const double* column = x + k * h;
    for (std::int64_t i = 0; i < h; ++i) {
      const std::int64_t q = i / kPanelRows;
      // With p = 3, row 5 of column 2 lands in panel 1 at (1 * 3 + 2) * 4 + 1 = 21.
      panels[static_cast<std::size_t>((q * p + k) * kPanelRows +
                                      i % kPanelRows)] = column[i];
    }
  }
  return panels;
}

std::vector<double> pack_rows(const double* x, std::int64_t h,
                              std::int64_t p) {
  std::vector<double> rows(static_cast<std::size_t>(h * p));
  for (std::int64_t k = 0; k < p; ++k) {
    const double* column = x + k * h;
    for (std::int64_t i = 0; i < h; ++i) {
      rows[static_cast<std::size_t>(i * p + k)] = column[i];
    }
  }
  return rows;
}

bool symmetric_data(const double* x1, const double* x2, std::int64_t h,
                    std::int64_t p) {
  const std::int64_t count = h * p;
  // The same pointer needs no comparison. Bits are compared, not values, so 0.0 against -0.0
  // counts as different; that only costs the mirroring shortcut.
  if (x1 != x2 &&
      std::memcmp(x1, x2, static_cast<std::size_t>(count) * sizeof(double)) !=
          0) {
    return false;
  }
  // Scanning x1 is enough, since x2 is known to hold the same bits here.
  for (std::int64_t t = 0; t < count; ++t) {
    if (std::isnan(x1[t])) {
      return false;
    }
  }
  return true;
}

}  // namespace kernel_detail

namespace {

using namespace kernel_detail;

// Fills out(i, j) = finish(sum_k Term(X1(i, k), X2(j, k))) for the m x n
// result, tile by tile.
template <class Term, class Finish>
void kernel_matrix(const double* x1, const double* x2, std::int64_t m,
                   std::int64_t n, std::int64_t p, double* out,
                   const Finish& finish) {
  // Must come before the packing, where a negative extent cast to size_t would ask for a huge
  // vector.
  if (m <= 0 || n <= 0) {
    return;
  }
  // m == n is tested first because symmetric_data reads m * p values from both arrays.
  const bool symmetric = m == n && symmetric_data(x1, x2, m, p);
  const std::vector<double> panels = pack_panels(x1, m, p);
  const std::vector<double> rows = pack_rows(x2, n, p);
  // Sums, then values, of one tile; column-major, leading dimension
  // kTileEdge.
  std::vector<double> tile(static_cast<std::size_t>(kTileEdge * kTileEdge));
  // pb only borrows panels and rows, so both must outlive the fill_tiles call.
  const TileProblem pb{panels.data(), rows.data(), m, n, p, symmetric, out};
  // The full tile range is passed even when symmetric; fill_tiles itself stops each column at its
  // diagonal tile. With no sums argument it uses ExtendedPanelSums.
  fill_tiles<Term>(pb, 0, tile_count(n), 0, tile_count(m), tile.data(),
                   finish);
}

}  // namespace

void kernel_linear(const double* x1, const double* x2, std::int64_t m,
                   std::int64_t n, std::int64_t p, double* out) {
  kernel_matrix<Product>(x1, x2, m, n, p, out, LinearFinish{});
}

void kernel_rbf(const double* x1, const double* x2, std::int64_t m,
                std::int64_t n, std::int64_t p, double sigma, double* out) {
  kernel_matrix<SquaredDifference>(x1, x2, m, n, p, out, RbfFinish(sigma));
}

void kernel_poly(const double* x1, const double* x2, std::int64_t m,
                 std::int64_t n, std::int64_t p, double offset,
                 std::int32_t degree, double* out) {
  // Degrees 1 and 2 bypass std::pow inside PolyFinish.
  kernel_matrix<Product>(x1, x2, m, n, p, out, PolyFinish{offset, degree});
}

}  // namespace kandu
