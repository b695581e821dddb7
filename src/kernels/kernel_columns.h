// Columns of the kernel matrix of the training features with themselves,
// computed on demand, to the same bits as the full matrix.
#ifndef KANDU_KERNELS_KERNEL_COLUMNS_H
#define KANDU_KERNELS_KERNEL_COLUMNS_H

#include <cstdint>
#include <vector>

#include "kernels/kernel_params.h"
#include "threads/thread_pool.h"

namespace kandu {

// The kernel matrix K = K(X, X) of n training rows, one column (or part of
// one) at a time. Entry K(i, j) is computed from row i as the first operand
// of each term and row j as the second, exactly as kernel_linear,
// kernel_rbf and kernel_poly compute entry (i, j) of kernel_*(X, X): the same
// terms, summed in extended precision in k order, rounded once, finished
// the same way. So every value written here equals, to the bit, the entry of
// the dense matrix, above and below its diagonal (where the dense matrix
// mirrors computed entries, it does so only when K(i, j) and K(j, i) have
// the same bits).
//
// The object copies the features once into panels of rows (the layout of
// the dense kernels) and into rows, so one column reads memory in sequence;
// it keeps about 2 n p doubles. The const members keep no scratch and may
// be called from several threads at once.
class KernelColumns {
 public:
  // x: n x p column-major, read during construction only. Throws
  // std::bad_alloc.
  KernelColumns(const double* x, std::int64_t n, std::int64_t p,
                const KernelParams& params);

  std::int64_t rows() const { return n_; }
  std::int64_t features() const { return p_; }
  const KernelParams& params() const { return params_; }

  // out[i - row_begin] = K(i, c) for i in [row_begin, row_end); requires
  // 0 <= c < n and 0 <= row_begin <= row_end <= n. Rows that start a panel
  // of kPanelRows (multiples of 4) are the cheapest range bounds.
  void fill_rows(std::int64_t c, std::int64_t row_begin, std::int64_t row_end,
                 double* out) const;

  // out[i] = K(i, c) for every row, the rows split into one range per
  // thread of pool (each entry computed by one thread, so the bits do not
  // depend on the thread count); columns of fewer than kMinThreadedRows
  // rows (some 20 microseconds of work) on the calling thread alone.
  void fill_column(std::int64_t c, double* out, ThreadPool& pool) const;
  static constexpr std::int64_t kMinThreadedRows = 4096;

  // out[i] = K(i, i) for every row.
  void fill_diagonal(double* out) const;

  // The rows rows[0 .. count) (each in [0, n)) in the packed layout of
  // fill_rows, into *panels (resized; no allocation when its capacity
  // holds ((count + 3) / 4) 4 p doubles), for fill_subset_rows.
  void pack_subset(const std::int64_t* rows, std::int64_t count,
                   std::vector<double>* panels) const;

  // out[k - begin] = K(rows[k], c) for k in [begin, end), rows being those
  // packed into subset_panels by pack_subset: the same values as
  // fill_rows(c, rows[k], rows[k] + 1, ...), without computing the rows in
  // between. Bounds that are multiples of 4 are the cheapest.
  void fill_subset_rows(const double* subset_panels, std::int64_t c,
                        std::int64_t begin, std::int64_t end,
                        double* out) const;

 private:
  std::int64_t n_;
  std::int64_t p_;
  KernelParams params_;
  std::vector<double> panels_;  // kernel_detail::pack_panels(x)
  std::vector<double> rows_;    // kernel_detail::pack_rows(x)
};

}  // namespace kandu

#endif  // KANDU_KERNELS_KERNEL_COLUMNS_H
