// The full product over kernel columns against dgemv_ of the BLAS the core
// links (the reference BLAS here) on the dense matrix, bit for bit: random
// coefficients with zeros of both signs, columns read from the cache or
// computed, 1, 2 and 3 threads, sizes around the product's row blocks.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "columns/column_cache.h"
#include "columns/kernel_product.h"
#include "columns/on_demand_kernel.h"
#include "kernel_cases.h"
#include "kernels/kernel_columns.h"
#include "threads/thread_pool.h"

extern "C" void dgemv_(const char* trans, const int* m, const int* n,
                       const double* alpha, const double* a, const int* lda,
                       const double* x, const int* incx, const double* beta,
                       double* y, const int* incy, std::size_t trans_len);

namespace {

using kandu_test::Matrix;

// f = K coef as the dense fit computes it.
Matrix dense_product(const Matrix& k, const Matrix& coef, std::int64_t n) {
  Matrix f(static_cast<std::size_t>(n), -777.0);
  const int n32 = static_cast<int>(n);
  const int lda = n32 > 1 ? n32 : 1;
  const int inc = 1;
  const double one = 1.0;
  const double zero = 0.0;
  dgemv_("N", &n32, &n32, &one, k.data(), &lda, coef.data(), &inc, &zero,
         f.data(), &inc, 1);
  return f;
}

// Coefficients as a fit leaves them: many exact zeros (some -0.0), values
// of both signs over several magnitudes, so that the sums round.
Matrix random_coefficients(std::int64_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> pick(0, 9);
  std::normal_distribution<double> normal;
  Matrix coef(static_cast<std::size_t>(n));
  for (double& c : coef) {
    const int r = pick(rng);
    c = r < 3 ? 0.0 : (r == 3 ? -0.0 : normal(rng) * (r == 4 ? 1e6 : 1.0));
  }
  return coef;
}

// How the columns reach the product.
enum class Columns { computed, all_cached, some_cached };

const char* columns_name(Columns c) {
  switch (c) {
    case Columns::computed: return "every column computed";
    case Columns::all_cached: return "every column cached";
    default: return "some columns cached";
  }
}

TEST(KernelProduct, SameBitsAsDgemvOnTheDenseMatrix) {
  struct Size {
    std::int64_t n, p;
  };
  const Size sizes[] = {{1, 3}, {7, 2}, {255, 9}, {300, 9}, {517, 4}};
  for (const Size& s : sizes) {
    SCOPED_TRACE("n " + std::to_string(s.n));
    const std::int64_t n = s.n;
    const Matrix x = kandu_test::random_features(n, s.p, 40 + n);
    const Matrix coef = random_coefficients(n, 80 + n);
    for (const kandu_test::NamedKernel& k : kandu_test::all_kernels()) {
      SCOPED_TRACE(k.name);
      const Matrix dense =
          kandu_test::dense_kernel(k.params, x.data(), x.data(), n, n, s.p);
      const Matrix want = dense_product(dense, coef, n);
      const kandu::KernelColumns source(x.data(), n, s.p, k.params);
      for (int threads : {1, 2, 3}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        kandu::ThreadPool pool(threads);
        kandu::KernelProduct product(source, pool);
        for (Columns how : {Columns::computed, Columns::all_cached,
                            Columns::some_cached}) {
          SCOPED_TRACE(columns_name(how));
          const std::int64_t slots = how == Columns::all_cached ? n : (n + 2) / 3;
          kandu::ColumnCache cache(
              source, pool, static_cast<std::uint64_t>(slots * n) * 8, 1);
          for (std::int64_t c = 0; c < n && how != Columns::computed; ++c) {
            if (how == Columns::all_cached || c % 3 == 1) cache.column(c);
          }
          const kandu::ColumnCacheCounters before = cache.counters();
          Matrix f(static_cast<std::size_t>(n), -777.0);
          product.multiply(coef.data(), f.data(),
                           how == Columns::computed ? nullptr : &cache);
          EXPECT_TRUE(kandu_test::same_bits(f.data(), want.data(), n));
          // The product only reads the cache.
          EXPECT_EQ(cache.counters().requests, before.requests);
          EXPECT_EQ(cache.counters().computed, before.computed);
          // A second product with the same object gives the same bits.
          Matrix again(static_cast<std::size_t>(n), -777.0);
          product.multiply(coef.data(), again.data(),
                           how == Columns::computed ? nullptr : &cache);
          EXPECT_TRUE(kandu_test::same_bits(again.data(), want.data(), n));
        }
      }
    }
  }
}

// All coefficients zero, of either sign: dgemv_ gives +0.0 everywhere, and
// so must the product, which adds nothing.
TEST(KernelProduct, ZeroCoefficientsGivePositiveZeros) {
  const std::int64_t n = 9;
  const Matrix x = kandu_test::random_features(n, 2, 9);
  const kandu::KernelColumns source(x.data(), n, 2, kandu::KernelParams{});
  Matrix coef(static_cast<std::size_t>(n), 0.0);
  for (std::int64_t j = 0; j < n; j += 2) coef[static_cast<std::size_t>(j)] = -0.0;
  const Matrix dense = kandu_test::dense_kernel(source.params(), x.data(),
                                                x.data(), n, n, 2);
  kandu::ThreadPool pool(2);
  kandu::KernelProduct product(source, pool);
  Matrix f(static_cast<std::size_t>(n), -777.0);
  product.multiply(coef.data(), f.data(), nullptr);
  EXPECT_TRUE(kandu_test::same_bits(f.data(), dense_product(dense, coef, n).data(), n));
  EXPECT_TRUE(kandu_test::same_bits(f.data(), Matrix(static_cast<std::size_t>(n), 0.0).data(), n));
}

// The three reads a solver makes, through the object that bundles them,
// under a budget of exactly the 8 held columns: columns, diagonal and the
// product between requests, each against the dense matrix and dgemv_.
TEST(OnDemandKernel, ReadsAsTheDenseMatrix) {
  const std::int64_t n = 150, p = 9;
  const Matrix x = kandu_test::random_features(n, p, 21);
  const Matrix coef = random_coefficients(n, 22);
  for (const kandu_test::NamedKernel& k : kandu_test::all_kernels()) {
    SCOPED_TRACE(k.name);
    const Matrix dense =
        kandu_test::dense_kernel(k.params, x.data(), x.data(), n, n, p);
    kandu::ThreadPool pool(2);
    kandu::OnDemandKernel kernel(x.data(), n, p, k.params, pool,
                                 static_cast<std::uint64_t>(8 * n) * 8);
    ASSERT_EQ(kernel.rows(), n);
    ASSERT_EQ(kernel.cache().capacity(), 8);
    Matrix diagonal(static_cast<std::size_t>(n));
    kernel.diagonal(diagonal.data());
    for (std::int64_t i = 0; i < n; ++i) {
      ASSERT_TRUE(kandu_test::same_bits(&diagonal[i], &dense[i + i * n], 1));
    }
    const Matrix want = dense_product(dense, coef, n);
    for (std::int64_t c = 0; c < n; c += 7) {
      ASSERT_TRUE(kandu_test::same_bits(kernel.column(c), dense.data() + c * n, n));
      if (c % 21 == 0) {
        Matrix f(static_cast<std::size_t>(n), -777.0);
        kernel.product(coef.data(), f.data());
        ASSERT_TRUE(kandu_test::same_bits(f.data(), want.data(), n));
      }
    }
    EXPECT_EQ(kernel.cache().counters().computed, (n + 6) / 7);
  }
}

}  // namespace
