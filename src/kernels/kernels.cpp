// Linear, Gaussian (RBF) and polynomial kernel matrices over raw
// column-major arrays.
//
// Every entry K(i, j) is fixed by its definition: the terms x_k z_k (or
// (x_k - z_k)^2) are formed in double precision, added in k order to an
// extended-precision accumulator that starts at zero, and the sum is rounded
// to double once before the kernel's last step. Only the order in which
// entries are computed is free, and the speed comes from there:
//  - the rows are first copied into contiguous scratch (X1 in panels of four
//    rows whose k-th values sit side by side, X2 row after row), so the
//    inner loop reads memory in sequence;
//  - the four entries of a panel are summed side by side, so the
//    extended-precision additions of independent sums overlap in the
//    pipeline instead of each waiting for the previous one;
//  - the result is produced in square tiles, which keeps the rows in cache;
//  - when X1 and X2 hold the same data, K(j, i) has exactly the terms of
//    K(i, j) in the same order, so only tiles on or above the diagonal are
//    computed and the others are copied from them.
#include "kernels/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace kandu {

namespace {

// Rows of X1 summed side by side. Four accumulators keep the additions of
// independent sums overlapping and still fit the x87 register stack.
constexpr std::int64_t kPanelRows = 4;
// Edge of the square result tiles; a multiple of kPanelRows.
constexpr std::int64_t kTileEdge = 64;

struct Product {
  static double term(double x, double z) { return x * z; }
};

struct SquaredDifference {
  static double term(double x, double z) {
    const double diff = x - z;
    return diff * diff;
  }
};

// Rows of the h x p column-major matrix x in panels of kPanelRows rows: the
// value of row r of panel q in column k sits at
// ((q p) + k) kPanelRows + r. Rows past h are zero; their sums are never
// stored.
std::vector<double> pack_panels(const double* x, std::int64_t h,
                                std::int64_t p) {
  const std::int64_t n_panels = (h + kPanelRows - 1) / kPanelRows;
  std::vector<double> panels(
      static_cast<std::size_t>(n_panels * p * kPanelRows), 0.0);
  for (std::int64_t k = 0; k < p; ++k) {
    const double* column = x + k * h;
    for (std::int64_t i = 0; i < h; ++i) {
      const std::int64_t q = i / kPanelRows;
      panels[static_cast<std::size_t>((q * p + k) * kPanelRows +
                                      i % kPanelRows)] = column[i];
    }
  }
  return panels;
}

// Row-major copy of the h x p column-major matrix x.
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

// The kPanelRows sums of one panel against one row z, each accumulated in
// extended precision in k order and rounded to double once.
template <class Term>
void sum_panel(const double* panel, const double* z, std::int64_t p,
               double* sums) {
  long double s0 = 0.0L;
  long double s1 = 0.0L;
  long double s2 = 0.0L;
  long double s3 = 0.0L;
  for (std::int64_t k = 0; k < p; ++k) {
    const double* xk = panel + k * kPanelRows;
    const double zk = z[k];
    // Each term is rounded to double before it joins its sum.
    const double t0 = Term::term(xk[0], zk);
    const double t1 = Term::term(xk[1], zk);
    const double t2 = Term::term(xk[2], zk);
    const double t3 = Term::term(xk[3], zk);
    s0 += t0;
    s1 += t1;
    s2 += t2;
    s3 += t3;
  }
  sums[0] = static_cast<double>(s0);
  sums[1] = static_cast<double>(s1);
  sums[2] = static_cast<double>(s2);
  sums[3] = static_cast<double>(s3);
}

// True when x1 and x2 (both h x p) hold the same bits and no NaN. Then
// K(i, j) and K(j, i) are equal to the bit: products commute and
// (x - z)^2 = (z - x)^2. With NaNs they need not be, since an operation on
// two NaNs keeps the payload of one operand, chosen by position, and R tells
// NA from NaN by payload.
bool symmetric_data(const double* x1, const double* x2, std::int64_t h,
                    std::int64_t p) {
  const std::int64_t count = h * p;
  if (x1 != x2 &&
      std::memcmp(x1, x2, static_cast<std::size_t>(count) * sizeof(double)) !=
          0) {
    return false;
  }
  for (std::int64_t t = 0; t < count; ++t) {
    if (std::isnan(x1[t])) {
      return false;
    }
  }
  return true;
}

// Fills out(i, j) = finish(sum_k Term(X1(i, k), X2(j, k))) for the m x n
// result, tile by tile.
template <class Term, class Finish>
void kernel_matrix(const double* x1, const double* x2, std::int64_t m,
                   std::int64_t n, std::int64_t p, double* out,
                   Finish finish) {
  if (m <= 0 || n <= 0) {
    return;
  }
  const bool symmetric = m == n && symmetric_data(x1, x2, m, p);
  const std::vector<double> panels = pack_panels(x1, m, p);
  const std::vector<double> rows = pack_rows(x2, n, p);
  // Sums, then values, of one tile; column-major, leading dimension
  // kTileEdge.
  std::vector<double> tile(static_cast<std::size_t>(kTileEdge * kTileEdge));

  for (std::int64_t j0 = 0; j0 < n; j0 += kTileEdge) {
    const std::int64_t j1 = std::min(n, j0 + kTileEdge);
    // Symmetric: the tiles of this column block down to the diagonal tile.
    const std::int64_t i_end = symmetric ? j1 : m;
    for (std::int64_t i0 = 0; i0 < i_end; i0 += kTileEdge) {
      const std::int64_t i1 = std::min(m, i0 + kTileEdge);
      for (std::int64_t j = j0; j < j1; ++j) {
        double* sums = tile.data() + (j - j0) * kTileEdge;
        const double* z = rows.data() + j * p;
        for (std::int64_t i = i0; i < i1; i += kPanelRows) {
          sum_panel<Term>(panels.data() + (i / kPanelRows) * p * kPanelRows,
                          z, p, sums + (i - i0));
        }
      }
      for (std::int64_t j = j0; j < j1; ++j) {
        double* values = tile.data() + (j - j0) * kTileEdge;
        double* column = out + j * m;
        for (std::int64_t i = i0; i < i1; ++i) {
          values[i - i0] = finish(values[i - i0]);
          column[i] = values[i - i0];
        }
      }
      // Mirror an off-diagonal tile below the diagonal, reading the tile
      // while it is still in cache (the diagonal tile was computed in full).
      if (symmetric && i0 < j0) {
        for (std::int64_t i = i0; i < i1; ++i) {
          const double* values = tile.data() + (i - i0);
          double* column_i = out + i * m;
          for (std::int64_t j = j0; j < j1; ++j) {
            column_i[j] = values[(j - j0) * kTileEdge];
          }
        }
      }
    }
  }
}

}  // namespace

void kernel_linear(const double* x1, const double* x2, std::int64_t m,
                   std::int64_t n, std::int64_t p, double* out) {
  kernel_matrix<Product>(x1, x2, m, n, p, out, [](double s) { return s; });
}

void kernel_rbf(const double* x1, const double* x2, std::int64_t m,
                std::int64_t n, std::int64_t p, double sigma, double* out) {
  const double w = (sigma + sigma) * sigma;
  kernel_matrix<SquaredDifference>(x1, x2, m, n, p, out,
                                   [w](double d) { return std::exp(-d / w); });
}

void kernel_poly(const double* x1, const double* x2, std::int64_t m,
                 std::int64_t n, std::int64_t p, double offset,
                 std::int32_t degree, double* out) {
  kernel_matrix<Product>(x1, x2, m, n, p, out, [offset, degree](double s) {
    const double v = s + offset;
    if (degree == 1) {
      return v;
    }
    if (degree == 2) {
      return v * v;
    }
    // Other degrees: the extended-precision power, rounded once.
    return static_cast<double>(std::pow(static_cast<long double>(v),
                                        static_cast<long double>(degree)));
  });
}

}  // namespace kandu
