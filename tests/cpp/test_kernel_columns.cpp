// Kernel columns on demand against the dense matrix of the single-threaded
// kernels, bit for bit: whole columns with 1, 2 and 3 threads, stretches of
// rows, the diagonal, rows packed apart. Where the dense matrix of X with itself mirrors its
// upper triangle, a column equals both the dense column and the dense row.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_cases.h"
#include "kernels/kernel_columns.h"
#include "threads/thread_pool.h"

namespace {

using kandu_test::Matrix;

struct Data {
  const char* name;
  std::int64_t n, p;
  bool non_finite;  // with NaNs the dense matrix computes both triangles
};

const Data kData[] = {{"one row", 1, 3, false},
                      {"no features", 6, 0, false},
                      {"5 x 1", 5, 1, false},
                      {"67 x 9", 67, 9, false},
                      {"130 x 4", 130, 4, false},
                      {"70 x 3 with NaN and Inf", 70, 3, true},
                      {"131 x 9 with NaN and Inf", 131, 9, true},
                      // Long enough that a column is split across threads.
                      {"4102 x 2", 4102, 2, false}};

Matrix features(const Data& d) {
  Matrix x = kandu_test::random_features(d.n, d.p, 100 + d.n * 7 + d.p);
  if (d.non_finite) kandu_test::add_non_finite(&x, d.n, d.p);
  return x;
}

// Calls check(d, dense, columns) for every data set and kernel (the long
// one only with `long_too`), with the dense matrix of X with itself and the
// columns on demand of the same X.
template <class Check>
void for_each_source(Check check, bool long_too = false) {
  for (const Data& d : kData) {
    if (d.n > 1000 && !long_too) continue;
    SCOPED_TRACE(d.name);
    const Matrix x = features(d);
    for (const kandu_test::NamedKernel& k : kandu_test::all_kernels()) {
      SCOPED_TRACE(k.name);
      const Matrix dense =
          kandu_test::dense_kernel(k.params, x.data(), x.data(), d.n, d.n, d.p);
      const kandu::KernelColumns columns(x.data(), d.n, d.p, k.params);
      ASSERT_EQ(columns.rows(), d.n);
      check(d, dense, columns);
    }
  }
}

TEST(KernelColumns, EveryColumnHasTheBitsOfTheDenseMatrix) {
  for_each_source([](const Data& d, const Matrix& dense,
                     const kandu::KernelColumns& columns) {
    for (int threads : {1, 2, 3}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      kandu::ThreadPool pool(threads);
      Matrix column(static_cast<std::size_t>(d.n));
      Matrix row(static_cast<std::size_t>(d.n));
      // Every column of the small sets, a few of the long one.
      const std::int64_t step = d.n > 1000 ? d.n / 5 : 1;
      for (std::int64_t c = 0; c < d.n; c += step) {
        column.assign(column.size(), -777.0);
        columns.fill_column(c, column.data(), pool);
        ASSERT_TRUE(
            kandu_test::same_bits(column.data(), dense.data() + c * d.n, d.n))
            << "column " << c;
        if (!d.non_finite) {
          // The dense matrix copied the entries below its diagonal from
          // above it: the column is also its row.
          for (std::int64_t i = 0; i < d.n; ++i) row[i] = dense[c + i * d.n];
          ASSERT_TRUE(kandu_test::same_bits(column.data(), row.data(), d.n))
              << "row " << c;
        }
      }
    }
  }, true);
}

TEST(KernelColumns, StretchesOfRowsAndTheDiagonal) {
  for_each_source([](const Data& d, const Matrix& dense,
                     const kandu::KernelColumns& columns) {
    Matrix diagonal(static_cast<std::size_t>(d.n), -777.0);
    columns.fill_diagonal(diagonal.data());
    for (std::int64_t i = 0; i < d.n; ++i) {
      ASSERT_TRUE(kandu_test::same_bits(&diagonal[i], &dense[i + i * d.n], 1))
          << "diagonal " << i;
    }

    // Bounds inside panels, on panel edges, empty and whole.
    const std::int64_t n = d.n;
    const std::int64_t ranges[][2] = {{0, n},
                                      {0, 0},
                                      {n / 2, n / 2},
                                      {n - 1, n},
                                      {n / 3, n / 3 + 1},
                                      {n / 5, n - n / 7}};
    const std::int64_t c = n / 2;
    for (const auto& r : ranges) {
      const std::int64_t begin = r[0], end = r[1];
      if (begin < 0 || begin > end || end > n) continue;
      SCOPED_TRACE("rows " + std::to_string(begin) + " to " +
                   std::to_string(end));
      Matrix part(static_cast<std::size_t>(end - begin) + 1, -777.0);
      columns.fill_rows(c, begin, end, part.data());
      EXPECT_TRUE(kandu_test::same_bits(
          part.data(), dense.data() + begin + c * n, end - begin));
      EXPECT_EQ(part.back(), -777.0) << "written past the end";
    }
  });
}

// Rows picked out and packed apart give the values of their own rows of
// the dense matrix: any subset (in any order, repeats allowed), whole or
// in stretches.
TEST(KernelColumns, PackedSubsetsOfRows) {
  for_each_source([](const Data& d, const Matrix& dense,
                     const kandu::KernelColumns& columns) {
    const std::int64_t n = d.n;
    std::vector<std::vector<std::int64_t>> subsets = {{}, {n - 1}, {0, n - 1, 0}};
    std::vector<std::int64_t> every_third, backwards;
    for (std::int64_t i = 0; i < n; i += 3) every_third.push_back(i);
    for (std::int64_t i = n - 1; i >= 0; i -= 2) backwards.push_back(i);
    subsets.push_back(every_third);
    subsets.push_back(backwards);
    std::vector<double> panels;
    for (const std::vector<std::int64_t>& rows : subsets) {
      const std::int64_t count = static_cast<std::int64_t>(rows.size());
      SCOPED_TRACE(std::to_string(count) + " rows");
      columns.pack_subset(rows.data(), count, &panels);
      const std::int64_t stretches[][2] = {{0, count}, {count / 3, count - count / 4}};
      for (const std::int64_t c : {std::int64_t{0}, n / 2, n - 1}) {
        for (const auto& st : stretches) {
          const std::int64_t begin = st[0], end = st[1];
          if (begin > end) continue;
          Matrix got(static_cast<std::size_t>(end - begin) + 1, -777.0);
          columns.fill_subset_rows(panels.data(), c, begin, end, got.data());
          Matrix want(static_cast<std::size_t>(end - begin));
          for (std::int64_t k = begin; k < end; ++k) want[k - begin] = dense[rows[k] + c * n];
          EXPECT_TRUE(kandu_test::same_bits(got.data(), want.data(), end - begin))
              << "column " << c << ", stretch " << begin << " to " << end;
          EXPECT_EQ(got.back(), -777.0) << "written past the end";
        }
      }
    }
  });
}

TEST(KernelColumns, NoRowsIsAnEmptySource) {
  const double unused = 0.0;
  const kandu::KernelColumns columns(&unused, 0, 3, kandu::KernelParams{});
  EXPECT_EQ(columns.rows(), 0);
  double sentinel = 42.0;
  columns.fill_diagonal(&sentinel);
  EXPECT_EQ(sentinel, 42.0);
}

}  // namespace
