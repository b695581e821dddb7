// libFuzzer target for the three kernel functions: matrices of 0 to 8 rows
// and 0 to 6 columns holding any doubles (NaN, infinities, -0.0, extremes),
// any sigma, offset and degree (the core checks none of them). Every entry
// of the result must be written, nothing beyond it, and each entry must
// equal, bit for bit, the plain definition: products or squared differences
// rounded to double, summed in extended precision in column order, rounded
// once.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "kernels/kernels.h"

namespace {

using kandu_fuzz::ByteReader;
using kandu_fuzz::same_double;

[[noreturn]] void fail(const char* what, std::int64_t i, std::int64_t j) {
  std::fprintf(stderr, "invariant violated: %s at (%lld, %lld)\n", what,
               static_cast<long long>(i), static_cast<long long>(j));
  std::abort();
}

double ref_dot(const std::vector<double>& a, const std::vector<double>& b,
               std::int64_t m, std::int64_t n, std::int64_t p, std::int64_t i,
               std::int64_t j) {
  long double s = 0.0L;
  for (std::int64_t k = 0; k < p; ++k) {
    const double prod = a[i + k * m] * b[j + k * n];
    s += prod;
  }
  return static_cast<double>(s);
}

double ref_sqdist(const std::vector<double>& a, const std::vector<double>& b,
                  std::int64_t m, std::int64_t n, std::int64_t p,
                  std::int64_t i, std::int64_t j) {
  long double s = 0.0L;
  for (std::int64_t k = 0; k < p; ++k) {
    const double d = a[i + k * m] - b[j + k * n];
    const double sq = d * d;
    s += sq;
  }
  return static_cast<double>(s);
}

double ref_entry(int kind, const std::vector<double>& a, const std::vector<double>& b,
                 std::int64_t m, std::int64_t n, std::int64_t p, std::int64_t i,
                 std::int64_t j, double sigma, double offset, std::int32_t degree) {
  if (kind == 0) return ref_dot(a, b, m, n, p, i, j);
  if (kind == 1) {
    const double w = (sigma + sigma) * sigma;
    return std::exp(-ref_sqdist(a, b, m, n, p, i, j) / w);
  }
  const double v = ref_dot(a, b, m, n, p, i, j) + offset;
  if (degree == 1) return v;
  if (degree == 2) return v * v;
  return static_cast<double>(
      std::pow(static_cast<long double>(v), static_cast<long double>(degree)));
}

// Runs one kernel into an exactly sized buffer (so AddressSanitizer sees any
// write past it) prefilled with fill.
std::vector<double> run_kernel(int kind, const double* a, const double* b,
                               std::int64_t m,
                               std::int64_t n, std::int64_t p, double sigma,
                               double offset, std::int32_t degree, double fill) {
  std::vector<double> out(static_cast<std::size_t>(m * n), fill);
  double* dst = out.empty() ? nullptr : out.data();
  if (kind == 0) {
    kandu::kernel_linear(a, b, m, n, p, dst);
  } else if (kind == 1) {
    kandu::kernel_rbf(a, b, m, n, p, sigma, dst);
  } else {
    kandu::kernel_poly(a, b, m, n, p, offset, degree, dst);
  }
  return out;
}

std::int32_t make_degree(ByteReader& in) {
  switch (in.u8() % 4) {
    case 0: return 1 + in.u8() % 4;
    case 1: return static_cast<std::int8_t>(in.u8());
    case 2: return std::numeric_limits<std::int32_t>::min();
    default: return static_cast<std::int32_t>(in.u64());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const int kind = in.u8() % 3;
  const std::int64_t m = in.u8() % 9;
  const std::int64_t n = in.u8() % 9;
  const std::int64_t p = in.u8() % 7;
  const bool same = (in.u8() & 1) != 0 && m == n;  // K(X, X), as for a fit
  const bool nice = (in.u8() & 1) != 0;
  std::vector<double> x1(static_cast<std::size_t>(m * p));
  for (double& v : x1) v = nice ? static_cast<std::int8_t>(in.u8()) / 8.0 : in.any_double();
  std::vector<double> x2;
  if (same) {
    x2 = x1;
  } else {
    x2.resize(static_cast<std::size_t>(n * p));
    for (double& v : x2) v = nice ? static_cast<std::int8_t>(in.u8()) / 8.0 : in.any_double();
  }
  const double sigma = in.u8() % 2 ? in.nice_double() : in.any_double();
  const double offset = in.u8() % 2 ? static_cast<std::int8_t>(in.u8()) / 4.0 : in.any_double();
  const std::int32_t degree = make_degree(in);

  const std::vector<double> x1_before = x1, x2_before = x2;
  // K(X, X) is computed with one matrix passed twice, as the fit's caller does.
  const double* a = x1.empty() ? nullptr : x1.data();
  const double* b = same ? a : (x2.empty() ? nullptr : x2.data());
  // Two prefills: an entry left unwritten differs between the two runs.
  const std::vector<double> k1 =
      run_kernel(kind, a, b, m, n, p, sigma, offset, degree, 0.0);
  const std::vector<double> k2 =
      run_kernel(kind, a, b, m, n, p, sigma, offset, degree, -12345.5);
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t i = 0; i < m; ++i) {
      const double got = k1[i + j * m];
      if (!same_double(got, k2[i + j * m])) fail("entry not written or not repeatable", i, j);
      const double want = ref_entry(kind, x1, x2, m, n, p, i, j, sigma, offset, degree);
      if (!same_double(got, want)) fail("entry differs from the plain definition", i, j);
    }
  }
  for (std::size_t k = 0; k < x1.size(); ++k) {
    if (!same_double(x1[k], x1_before[k])) fail("X1 was written", 0, 0);
  }
  for (std::size_t k = 0; k < x2.size(); ++k) {
    if (!same_double(x2[k], x2_before[k])) fail("X2 was written", 0, 0);
  }
  return 0;
}
