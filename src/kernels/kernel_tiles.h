// The pieces every kernel computation of the core is built from: terms,
// finishing steps, packed layouts of the rows, panel sums and the tile loop.
// Private to src/kernels: whatever must give the same bits as the kernel
// matrices (threaded matrices, columns on demand) goes through these
// functions.
//
// Every entry K(i, j) is fixed by its definition: the terms x_k z_k (or
// (x_k - z_k)^2) are formed in double precision, added in k order to an
// extended-precision accumulator that starts at zero, and the sum is rounded
// to double once before the kernel's last step (the finish). Only the order
// in which entries are computed is free, and the speed comes from there:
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
// The threaded matrices and the columns on demand form the same sums at
// vector speed (FastPanelSums, kernel_sums.h): in double-double or 64-bit
// fixed point, certified to round as the extended-precision sum does, which
// is computed only where the certificate fails. kernel_linear, kernel_rbf
// and kernel_poly keep the extended-precision sums (ExtendedPanelSums).
#ifndef KANDU_KERNELS_KERNEL_TILES_H
#define KANDU_KERNELS_KERNEL_TILES_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/kernel_params.h"
#include "kernels/kernel_sums.h"

namespace kandu {
namespace kernel_detail {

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

// The last step of each kernel, applied to the rounded sum.
struct LinearFinish {
  double operator()(double s) const { return s; }
};

struct RbfFinish {
  double w;  // 2 sigma^2, computed once as (sigma + sigma) sigma
  explicit RbfFinish(double sigma) : w((sigma + sigma) * sigma) {}
  double operator()(double d) const { return std::exp(-d / w); }
};

struct PolyFinish {
  double offset;
  std::int32_t degree;
  double operator()(double s) const {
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
  }
};

// Calls body(Term{}, finish) with the term and finish of params's kernel, so
// that the loops inside body are compiled once per kernel and choose
// nothing per value.
template <class Body>
decltype(auto) with_kernel(const KernelParams& params, Body&& body) {
  switch (params.type) {
    case KernelType::rbf:
      return body(SquaredDifference{}, RbfFinish(params.sigma));
    case KernelType::poly:
      return body(Product{}, PolyFinish{params.offset, params.degree});
    case KernelType::linear:
    default:
      return body(Product{}, LinearFinish{});
  }
}

// Rows of the h x p column-major matrix x in panels of kPanelRows rows: the
// value of row r of panel q in column k sits at
// ((q p) + k) kPanelRows + r. Rows past h are zero; their sums are never
// stored.
std::vector<double> pack_panels(const double* x, std::int64_t h,
                                std::int64_t p);

// Row-major copy of the h x p column-major matrix x.
std::vector<double> pack_rows(const double* x, std::int64_t h,
                              std::int64_t p);

// True when x1 and x2 (both h x p) hold the same bits and no NaN. Then
// K(i, j) and K(j, i) are equal to the bit: products commute and
// (x - z)^2 = (z - x)^2. With NaNs they need not be, since an operation on
// two NaNs keeps the payload of one operand, chosen by position, and R tells
// NA from NaN by payload.
bool symmetric_data(const double* x1, const double* x2, std::int64_t h,
                    std::int64_t p);

// The kPanelRows sums of one panel against one row z, each accumulated in
// extended precision in k order and rounded to double once.
template <class Term>
inline void sum_panel(const double* panel, const double* z, std::int64_t p,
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

// How fill_tiles and panel_rows form the sums of a stretch of panels:
// sums[4 q + r] for panels q in [0, n_panels) against one row z.
//  - ExtendedPanelSums: sum_panel, panel after panel (the kernel_* functions).
//  - FastPanelSums: sum_panels_fast (kernel_sums.h), the same bits at
//    vector speed; counts the sums that took its extended-precision
//    fallback into *fallbacks when that is not null.
struct ExtendedPanelSums {
  template <class Term>
  void run(const double* panels, std::int64_t n_panels, const double* z,
           std::int64_t p, double* sums) const {
    for (std::int64_t q = 0; q < n_panels; ++q) {
      sum_panel<Term>(panels + q * p * kPanelRows, z, p,
                      sums + q * kPanelRows);
    }
  }
};

template <class Term>
struct SumTermOf;
template <>
struct SumTermOf<Product> {
  static constexpr SumTerm value = SumTerm::product;
};
template <>
struct SumTermOf<SquaredDifference> {
  static constexpr SumTerm value = SumTerm::squared_difference;
};

struct FastPanelSums {
  SumIsa isa = best_sum_isa();
  std::int64_t* fallbacks = nullptr;
  template <class Term>
  void run(const double* panels, std::int64_t n_panels, const double* z,
           std::int64_t p, double* sums) const {
    static_assert(kPanelRows == 4, "the lane code sums panels of 4 rows");
    constexpr SumTerm term = SumTermOf<Term>::value;
    // Few terms: the extended sums are the quicker way to the same bits
    // (inlined here, as sum_panels_fast would compute them).
    if (p < fewest_terms(isa, term == SumTerm::squared_difference)) {
      ExtendedPanelSums{}.run<Term>(panels, n_panels, z, p, sums);
      if (fallbacks != nullptr) *fallbacks += kPanelRows * n_panels;
      return;
    }
    const std::int64_t taken = sum_panels_fast(isa, term, panels, n_panels, z, p, sums);
    if (fallbacks != nullptr) *fallbacks += taken;
  }
};

// out[i - row_begin] = finish(sum_k Term(X1(i, k), z_k)) for the rows
// i in [row_begin, row_end) of X1 given as panels: one stretch of one column
// of the kernel matrix, z being the row of X2 of that column.
template <class Term, class Finish, class PanelSums = ExtendedPanelSums>
void panel_rows(const double* panels, const double* z, std::int64_t p,
                std::int64_t row_begin, std::int64_t row_end,
                Finish finish, double* out,
                const PanelSums& panel_sums = PanelSums{}) {
  // Sums of up to kBatch panels at a time.
  constexpr std::int64_t kBatch = 16;
  double sums[kBatch * kPanelRows];
  const std::int64_t q_end = (row_end + kPanelRows - 1) / kPanelRows;
  for (std::int64_t q0 = row_begin / kPanelRows; q0 < q_end; q0 += kBatch) {
    const std::int64_t q1 = std::min(q_end, q0 + kBatch);
    panel_sums.template run<Term>(panels + q0 * p * kPanelRows, q1 - q0, z,
                                  p, sums);
    const std::int64_t first = std::max(q0 * kPanelRows, row_begin);
    const std::int64_t last = std::min(q1 * kPanelRows, row_end);
    for (std::int64_t i = first; i < last; ++i) {
      out[i - row_begin] = finish(sums[i - q0 * kPanelRows]);
    }
  }
}

// (The finish is taken by value here and below: a copy on the stack cannot
// alias the doubles the loops write, so its parameters stay in registers.)

// The packed operands of an m x n kernel matrix and where it goes.
struct TileProblem {
  const double* panels;  // X1, pack_panels
  const double* rows;    // X2, pack_rows
  std::int64_t m;
  std::int64_t n;
  std::int64_t p;
  bool symmetric;  // symmetric_data(X1, X2): compute on and above the diagonal
  double* out;     // column-major m x n
};

// Number of tile columns (and tile rows) of an extent.
inline std::int64_t tile_count(std::int64_t extent) {
  return (extent + kTileEdge - 1) / kTileEdge;
}

// Fills the tiles of tile columns [col_begin, col_end) and tile rows
// [row_begin, row_end) of the result (tile (a, b) covers rows from
// a kTileEdge and columns from b kTileEdge), column of tiles by column of
// tiles, top to bottom. Symmetric: only tiles on or above the diagonal are
// in range, and each one above it is also copied to its mirror image below
// the diagonal, where nothing else writes. tile is scratch of
// kTileEdge^2 doubles. Calls over disjoint ranges write disjoint entries,
// so they may run at the same time.
template <class Term, class Finish, class PanelSums = ExtendedPanelSums>
void fill_tiles(const TileProblem& pb, std::int64_t col_begin,
                std::int64_t col_end, std::int64_t row_begin,
                std::int64_t row_end, double* tile, Finish finish,
                const PanelSums& panel_sums = PanelSums{}) {
  const std::int64_t m = pb.m;
  const std::int64_t p = pb.p;
  for (std::int64_t j0 = col_begin * kTileEdge;
       j0 < pb.n && j0 < col_end * kTileEdge; j0 += kTileEdge) {
    const std::int64_t j1 = std::min(pb.n, j0 + kTileEdge);
    // Symmetric: the tiles of this column block down to the diagonal tile.
    const std::int64_t i_end =
        std::min(pb.symmetric ? j1 : m, row_end * kTileEdge);
    for (std::int64_t i0 = row_begin * kTileEdge; i0 < i_end;
         i0 += kTileEdge) {
      const std::int64_t i1 = std::min(m, i0 + kTileEdge);
      for (std::int64_t j = j0; j < j1; ++j) {
        double* sums = tile + (j - j0) * kTileEdge;
        const double* z = pb.rows + j * p;
        panel_sums.template run<Term>(
            pb.panels + (i0 / kPanelRows) * p * kPanelRows,
            (i1 - i0 + kPanelRows - 1) / kPanelRows, z, p, sums);
      }
      for (std::int64_t j = j0; j < j1; ++j) {
        double* values = tile + (j - j0) * kTileEdge;
        double* column = pb.out + j * m;
        for (std::int64_t i = i0; i < i1; ++i) {
          values[i - i0] = finish(values[i - i0]);
          column[i] = values[i - i0];
        }
      }
      // Mirror an off-diagonal tile below the diagonal, reading the tile
      // while it is still in cache (the diagonal tile was computed in full).
      if (pb.symmetric && i0 < j0) {
        for (std::int64_t i = i0; i < i1; ++i) {
          const double* values = tile + (i - i0);
          double* column_i = pb.out + i * m;
          for (std::int64_t j = j0; j < j1; ++j) {
            column_i[j] = values[(j - j0) * kTileEdge];
          }
        }
      }
    }
  }
}

}  // namespace kernel_detail
}  // namespace kandu

#endif  // KANDU_KERNELS_KERNEL_TILES_H
