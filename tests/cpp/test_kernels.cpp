// Kernel matrices: exact values on small hand-checked inputs, shapes and
// non-finite values, and bit-equality against a plain triple loop on random
// matrices (the library computes entries in tiles, side by side and, for a
// matrix with itself, only once per symmetric pair).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernels.h"

namespace {

using Matrix = std::vector<double>;  // column-major

enum class Kind { kLinear, kRbf, kPoly };

// The definition, written as directly as possible: for each entry, terms in
// double, summed in k order in long double from zero, rounded once.
void reference_kernel(Kind kind, const double* x1, const double* x2,
                      std::int64_t m, std::int64_t n, std::int64_t p,
                      double param, std::int32_t degree, double* out) {
  const double w = (param + param) * param;
  for (std::int64_t i = 0; i < m; ++i) {
    for (std::int64_t j = 0; j < n; ++j) {
      long double s = 0.0L;
      for (std::int64_t k = 0; k < p; ++k) {
        const double a = x1[i + k * m];
        const double z = x2[j + k * n];
        double t;
        if (kind == Kind::kRbf) {
          const double diff = a - z;
          t = diff * diff;
        } else {
          t = a * z;
        }
        s += t;
      }
      const double sum = static_cast<double>(s);
      double value = sum;
      if (kind == Kind::kRbf) {
        value = std::exp(-sum / w);
      } else if (kind == Kind::kPoly) {
        const double v = sum + param;
        if (degree == 1) {
          value = v;
        } else if (degree == 2) {
          value = v * v;
        } else {
          value = static_cast<double>(std::pow(
              static_cast<long double>(v), static_cast<long double>(degree)));
        }
      }
      out[i + j * m] = value;
    }
  }
}

void library_kernel(Kind kind, const double* x1, const double* x2,
                    std::int64_t m, std::int64_t n, std::int64_t p,
                    double param, std::int32_t degree, double* out) {
  switch (kind) {
    case Kind::kLinear:
      kandu::kernel_linear(x1, x2, m, n, p, out);
      break;
    case Kind::kRbf:
      kandu::kernel_rbf(x1, x2, m, n, p, param, out);
      break;
    case Kind::kPoly:
      kandu::kernel_poly(x1, x2, m, n, p, param, degree, out);
      break;
  }
}

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// The bits that tell two results apart. A NaN is compared by its payload
// without its sign: compilers may rewrite -d / w as d / -w (clang does, in
// a plain loop with w fixed), which changes only the sign of a NaN result,
// and R tells NA from NaN by the payload alone.
std::uint64_t result_bits(double x) {
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  return std::isnan(x) ? bits(x) & ~kSign : bits(x);
}

// Bitwise comparison, reporting the first differing entry.
void expect_same_bits(const Matrix& got, const Matrix& want, std::int64_t m) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t t = 0; t < got.size(); ++t) {
    if (result_bits(got[t]) != result_bits(want[t])) {
      ADD_FAILURE() << "entry (" << t % m << ", " << t / m << "): got "
                    << got[t] << " (bits " << std::hex << bits(got[t])
                    << "), want " << want[t] << " (bits " << bits(want[t])
                    << ")";
      return;
    }
  }
}

double nan_with_payload(std::uint64_t payload) {
  const std::uint64_t b = 0x7ff8000000000000ULL | payload;
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// R's NA is a NaN with payload 1954; keeping it apart from other NaNs is
// what R needs.
const double kNa = nan_with_payload(1954);
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct ExactCase {
  const char* name;
  Kind kind;
  std::int64_t m, n, p;
  Matrix x1, x2;
  double param;
  std::int32_t degree;
  Matrix expected;  // column-major m x n
};

TEST(KernelValues, SmallInputsGiveExactValues) {
  const double e = std::exp(-1.0);
  const ExactCase cases[] = {
      // rows (1, 2), (3, 4) against (1, 0), (0, 1), (1, 1)
      {"linear 2x3", Kind::kLinear, 2, 3, 2, {1, 3, 2, 4}, {1, 0, 1, 0, 1, 1},
       0, 0, {1, 3, 2, 4, 3, 7}},
      {"poly degree 1 is linear plus offset", Kind::kPoly, 2, 3, 2,
       {1, 3, 2, 4}, {1, 0, 1, 0, 1, 1}, 0.5, 1,
       {1.5, 3.5, 2.5, 4.5, 3.5, 7.5}},
      {"poly degree 2 squares", Kind::kPoly, 2, 3, 2, {1, 3, 2, 4},
       {1, 0, 1, 0, 1, 1}, 1.0, 2, {4, 16, 9, 25, 16, 64}},
      {"poly degree 3", Kind::kPoly, 2, 1, 2, {1, 3, 2, 4}, {1, 1}, 0.0, 3,
       {27, 343}},
      {"poly negative base, odd degree", Kind::kPoly, 1, 1, 1, {-2}, {1},
       -1.0, 3, {-27}},
      // squared distances 0, 2 and 8 with w = 2 sigma^2 = 2
      {"rbf", Kind::kRbf, 3, 1, 2, {0, 1, 2, 0, 1, 2}, {0, 0}, 1.0, 0,
       {1.0, e, std::exp(-4.0)}},
      {"rbf identical rows give 1", Kind::kRbf, 2, 2, 3,
       {0.3, 0.3, -7, -7, 1e300, 1e300}, {0.3, 5, -7, 5, 1e300, 5}, 0.25, 0,
       {1.0, 1.0, 0.0, 0.0}},
      // 2^54 + sixteen ones is exact in long double, not in double
      {"linear sum kept in extended precision", Kind::kLinear, 1, 1, 17,
       {134217728.0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       {134217728.0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       0, 0, {18014398509481984.0 + 16.0}},
      {"no columns: linear 0", Kind::kLinear, 2, 2, 0, {}, {}, 0, 0,
       {0, 0, 0, 0}},
      {"no columns: rbf 1", Kind::kRbf, 2, 1, 0, {}, {}, 3.0, 0, {1, 1}},
      {"no columns: poly offset^degree", Kind::kPoly, 1, 2, 0, {}, {}, 2.0, 5,
       {32, 32}},
      {"NaN sigma gives NaN", Kind::kRbf, 1, 1, 1, {1}, {1}, kNan, 0, {kNan}},
      {"infinities propagate", Kind::kLinear, 1, 3, 1, {kInf}, {2, 0, -1},
       0, 0, {kInf, kNan, -kInf}},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix out(static_cast<std::size_t>(c.m * c.n), -123.0);
    library_kernel(c.kind, c.x1.data(), c.x2.data(), c.m, c.n, c.p, c.param,
                   c.degree, out.data());
    for (std::size_t t = 0; t < out.size(); ++t) {
      if (std::isnan(c.expected[t])) {
        EXPECT_TRUE(std::isnan(out[t])) << "entry " << t;
      } else {
        EXPECT_EQ(out[t], c.expected[t]) << "entry " << t;
      }
    }
  }
}

TEST(KernelValues, EmptyResultWritesNothing) {
  const Matrix x = {1, 2, 3};
  double sentinel = 42.0;
  for (Kind kind : {Kind::kLinear, Kind::kRbf, Kind::kPoly}) {
    library_kernel(kind, x.data(), x.data(), 0, 3, 1, 1.0, 3, &sentinel);
    library_kernel(kind, x.data(), x.data(), 3, 0, 1, 1.0, 3, &sentinel);
    EXPECT_EQ(sentinel, 42.0);
  }
}

// The library against the plain loop on random data: bit-equality for
// every shape around the tile and panel sizes, for distinct inputs, for the
// same pointer twice and for equal data at two addresses.
struct RandomCase {
  std::int64_t m, n, p;
  bool self;  // X2 is X1
};

std::string shape_name(const ::testing::TestParamInfo<RandomCase>& info) {
  const RandomCase& c = info.param;
  return "m" + std::to_string(c.m) + "_n" + std::to_string(c.n) + "_p" +
         std::to_string(c.p) + (c.self ? "_self" : "");
}

class KernelMatchesPlainLoop : public ::testing::TestWithParam<RandomCase> {
 protected:
  // Mixed magnitudes, so that the extended-precision sums matter, and a few
  // exact duplicates and signed zeros.
  static Matrix random_matrix(std::int64_t rows, std::int64_t p,
                              std::mt19937_64* rng) {
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> pick(0, 9);
    Matrix x(static_cast<std::size_t>(rows * p));
    for (double& v : x) {
      const int r = pick(*rng);
      v = r == 0 ? 1e8 * normal(*rng) : (r == 1 ? -0.0 : normal(*rng));
    }
    return x;
  }

  static void check_all_kernels(const Matrix& x1, const Matrix& x2,
                                const double* x2_data, std::int64_t m,
                                std::int64_t n, std::int64_t p) {
    struct Setting {
      const char* name;
      Kind kind;
      double param;
      std::int32_t degree;
    };
    const Setting settings[] = {{"linear", Kind::kLinear, 0.0, 0},
                                {"rbf", Kind::kRbf, 1.7, 0},
                                {"poly 1", Kind::kPoly, 0.5, 1},
                                {"poly 2", Kind::kPoly, -1.0, 2},
                                {"poly 3", Kind::kPoly, 1.0, 3},
                                {"poly 4", Kind::kPoly, 0.25, 4}};
    for (const Setting& s : settings) {
      SCOPED_TRACE(s.name);
      Matrix want(static_cast<std::size_t>(m * n));
      Matrix got(static_cast<std::size_t>(m * n));
      reference_kernel(s.kind, x1.data(), x2.data(), m, n, p, s.param,
                       s.degree, want.data());
      library_kernel(s.kind, x1.data(), x2_data, m, n, p, s.param, s.degree,
                     got.data());
      expect_same_bits(got, want, m);
    }
  }
};

TEST_P(KernelMatchesPlainLoop, BitIdentical) {
  const RandomCase c = GetParam();
  std::mt19937_64 rng(static_cast<std::uint64_t>(c.m * 1000003 + c.n * 1009 +
                                                  c.p));
  const Matrix x1 = random_matrix(c.m, c.p, &rng);
  if (c.self) {
    {
      SCOPED_TRACE("same pointer");
      check_all_kernels(x1, x1, x1.data(), c.m, c.m, c.p);
    }
    {
      SCOPED_TRACE("equal data at another address");
      const Matrix copy = x1;
      check_all_kernels(x1, copy, copy.data(), c.m, c.m, c.p);
    }
  } else {
    const Matrix x2 = random_matrix(c.n, c.p, &rng);
    check_all_kernels(x1, x2, x2.data(), c.m, c.n, c.p);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, KernelMatchesPlainLoop,
    ::testing::Values(RandomCase{1, 1, 1, false}, RandomCase{1, 1, 1, true},
                      RandomCase{3, 5, 2, false}, RandomCase{4, 4, 9, true},
                      RandomCase{5, 3, 0, false}, RandomCase{7, 7, 0, true},
                      RandomCase{63, 65, 9, false}, RandomCase{65, 65, 9, true},
                      RandomCase{130, 130, 3, true},
                      RandomCase{131, 66, 17, false},
                      RandomCase{200, 1, 50, false},
                      RandomCase{1, 200, 50, false},
                      RandomCase{197, 197, 50, true}),
    shape_name);

// Equal inputs holding NaNs with different payloads at the same place
// (R's NA against a plain NaN): an operation on two NaNs keeps the payload
// of one of them by position, so K(i, j) and K(j, i) may differ and each
// must be computed as defined, not mirrored.
TEST(KernelNaN, PayloadsOfSelfKernelWithNaNsMatchThePlainLoop) {
  const std::int64_t m = 70;  // more than one tile
  const std::int64_t p = 3;
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  Matrix x(static_cast<std::size_t>(m * p));
  for (double& v : x) v = normal(rng);
  x[2 + 0 * m] = kNa;
  x[68 + 0 * m] = kNan;
  x[5 + 2 * m] = kNan;
  x[66 + 2 * m] = kNa;
  for (Kind kind : {Kind::kLinear, Kind::kRbf, Kind::kPoly}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Matrix want(static_cast<std::size_t>(m * m));
    Matrix got(static_cast<std::size_t>(m * m));
    reference_kernel(kind, x.data(), x.data(), m, m, p, 1.5, 3, want.data());
    library_kernel(kind, x.data(), x.data(), m, m, p, 1.5, 3, got.data());
    expect_same_bits(got, want, m);
  }
}

}  // namespace
