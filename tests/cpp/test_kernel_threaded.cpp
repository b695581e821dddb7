// Threaded kernel matrices against the single-threaded kernel functions,
// bit for bit: every kernel, 1, 2, 3 and 7 threads, symmetric and
// rectangular shapes around the tile (64) and panel (4) sizes, empty and
// one-row inputs, and non-finite features.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kernel_cases.h"
#include "kernels/kernel_threaded.h"
#include "threads/thread_pool.h"

namespace {

using kandu_test::Matrix;

const int kThreadCounts[] = {1, 2, 3, 7};

struct Shape {
  std::int64_t m, n, p;
  bool self;  // X2 is X1
};

// Computes both ways for every kernel and thread count; the threaded result
// starts as a sentinel, so an entry it leaves unwritten shows.
void expect_threaded_matches(const Matrix& x1, const Matrix& x2,
                             const double* x2_data, const Shape& s) {
  for (const kandu_test::NamedKernel& k : kandu_test::all_kernels()) {
    SCOPED_TRACE(k.name);
    const Matrix want =
        kandu_test::dense_kernel(k.params, x1.data(), x2.data(), s.m, s.n, s.p);
    for (int threads : kThreadCounts) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      kandu::ThreadPool pool(threads);
      Matrix got(static_cast<std::size_t>(s.m * s.n), -777.0);
      kandu::kernel_matrix_threaded(k.params, x1.data(), x2_data, s.m, s.n, s.p,
                                    got.data(), pool);
      EXPECT_TRUE(kandu_test::same_bits(got.data(), want.data(), s.m * s.n));
    }
  }
}

std::string shape_name(const Shape& s) {
  return "m " + std::to_string(s.m) + ", n " + std::to_string(s.n) + ", p " +
         std::to_string(s.p) + (s.self ? ", X with itself" : "");
}

TEST(KernelThreaded, SameBitsAsTheSingleThreadedKernels) {
  const Shape shapes[] = {
      {1, 1, 3, true},     {1, 1, 3, false},   {5, 5, 0, true},
      {7, 3, 0, false},    {63, 63, 9, true},  {65, 65, 9, true},
      {130, 130, 2, true}, {201, 201, 9, true}, {131, 66, 5, false},
      {66, 131, 5, false}, {1000, 3, 9, false}, {3, 700, 9, false},
      {257, 1, 4, false},  {1, 257, 4, false}};
  std::uint64_t seed = 1;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(shape_name(s));
    const Matrix x1 = kandu_test::random_features(s.m, s.p, seed++);
    if (s.self) {
      expect_threaded_matches(x1, x1, x1.data(), s);
      SCOPED_TRACE("equal data at another address");
      const Matrix copy = x1;
      expect_threaded_matches(x1, copy, copy.data(), s);
    } else {
      const Matrix x2 = kandu_test::random_features(s.n, s.p, seed++);
      expect_threaded_matches(x1, x2, x2.data(), s);
    }
  }
}

// NaNs with different payloads make the dense kernel compute both
// triangles of a matrix with itself; infinities give NaN and infinite
// entries. The threaded kernel must follow, payloads included.
TEST(KernelThreaded, NonFiniteFeaturesGiveTheSameBits) {
  for (const Shape& s : {Shape{70, 70, 3, true}, Shape{130, 130, 9, true},
                         Shape{90, 75, 4, false}}) {
    SCOPED_TRACE(shape_name(s));
    Matrix x1 = kandu_test::random_features(s.m, s.p, 17);
    kandu_test::add_non_finite(&x1, s.m, s.p);
    if (s.self) {
      expect_threaded_matches(x1, x1, x1.data(), s);
    } else {
      const Matrix x2 = kandu_test::random_features(s.n, s.p, 18);
      expect_threaded_matches(x1, x2, x2.data(), s);
    }
  }
}

// Parameters the single-threaded kernels accept without refusing: a NaN width
// gives NaN everywhere, an infinite offset infinities.
TEST(KernelThreaded, NonFiniteParametersGiveTheSameBits) {
  const std::int64_t n = 70, p = 3;
  const Matrix x = kandu_test::random_features(n, p, 5);
  const double inf = std::numeric_limits<double>::infinity();
  const kandu::KernelParams cases[] = {
      {kandu::KernelType::rbf, std::numeric_limits<double>::quiet_NaN(), 0, 1},
      {kandu::KernelType::rbf, 1e-200, 0, 1},
      {kandu::KernelType::poly, 1.0, inf, 3},
      {kandu::KernelType::poly, 1.0, kandu_test::na_value(), 2}};
  for (const kandu::KernelParams& params : cases) {
    const Matrix want =
        kandu_test::dense_kernel(params, x.data(), x.data(), n, n, p);
    kandu::ThreadPool pool(3);
    Matrix got(static_cast<std::size_t>(n * n), -777.0);
    kandu::kernel_matrix_threaded(params, x.data(), x.data(), n, n, p,
                                  got.data(), pool);
    EXPECT_TRUE(kandu_test::same_bits(got.data(), want.data(), n * n));
  }
}

TEST(KernelThreaded, EmptyResultWritesNothing) {
  const Matrix x = {1, 2, 3};
  double sentinel = 42.0;
  kandu::ThreadPool pool(2);
  for (const kandu_test::NamedKernel& k : kandu_test::all_kernels()) {
    kandu::kernel_matrix_threaded(k.params, x.data(), x.data(), 0, 3, 1,
                                  &sentinel, pool);
    kandu::kernel_matrix_threaded(k.params, x.data(), x.data(), 3, 0, 1,
                                  &sentinel, pool);
  }
  EXPECT_EQ(sentinel, 42.0);
}

}  // namespace
