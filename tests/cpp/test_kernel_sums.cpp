// The certified panel sums (kernel_sums.h) against the extended-precision
// panel sums of kernel_tiles.h, bit for bit, in every build the CPU runs,
// over a table of adversarial inputs: ties and double roundings, values near
// powers of two, huge, tiny and subnormal values, overflow, NaN (with
// payloads), infinities, signed zeros, cancellation, 0 to 300 terms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernel_sums.h"
#include "kernels/kernel_tiles.h"

namespace {

using kandu::kernel_detail::all_sum_isas;
using kandu::kernel_detail::ExtendedPanelSums;
using kandu::kernel_detail::Product;
using kandu::kernel_detail::SquaredDifference;
using kandu::kernel_detail::sum_isa_name;
using kandu::kernel_detail::sum_isa_supported;
using kandu::kernel_detail::sum_panels_fast;
using kandu::kernel_detail::SumIsa;
using kandu::kernel_detail::SumTerm;

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

double from_bits(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Rows of X1 (row-major, rows x p) and one row z of X2.
struct SumCase {
  std::string name;
  std::int64_t p = 0;
  std::vector<std::vector<double>> rows;
  std::vector<double> z;
};

// Runs per build and fallbacks, over the whole table.
struct Tally {
  std::int64_t runs[3] = {0, 0, 0};
  std::int64_t values = 0;
  std::int64_t fallbacks = 0;
};

Tally& tally() {
  static Tally t;
  return t;
}

// Compares every build the CPU runs with the extended-precision sums, both
// terms; returns the fallbacks of the baseline build over both terms.
std::int64_t expect_same_bits_as_given(const SumCase& c) {
  const std::int64_t m = static_cast<std::int64_t>(c.rows.size());
  const std::int64_t p = c.p;
  std::vector<double> x(static_cast<std::size_t>(m * p));  // column-major
  for (std::int64_t i = 0; i < m; ++i) {
    for (std::int64_t k = 0; k < p; ++k) x[i + k * m] = c.rows[i][k];
  }
  const std::vector<double> panels =
      kandu::kernel_detail::pack_panels(x.data(), m, p);
  const std::int64_t n_panels = (m + 3) / 4;
  std::int64_t baseline_fallbacks = 0;
  for (SumTerm term : {SumTerm::product, SumTerm::squared_difference}) {
    std::vector<double> want(static_cast<std::size_t>(4 * n_panels));
    if (term == SumTerm::product) {
      ExtendedPanelSums{}.run<Product>(panels.data(), n_panels, c.z.data(), p,
                                       want.data());
    } else {
      ExtendedPanelSums{}.run<SquaredDifference>(panels.data(), n_panels,
                                                 c.z.data(), p, want.data());
    }
    std::int64_t fallbacks_first = -1;
    for (SumIsa isa : all_sum_isas) {
      if (!sum_isa_supported(isa)) continue;
      std::vector<double> got(want.size(), -7.0);
      const std::int64_t fallbacks = sum_panels_fast(
          isa, term, panels.data(), n_panels, c.z.data(), p, got.data());
      ++tally().runs[static_cast<int>(isa)];
      for (std::int64_t i = 0; i < m; ++i) {
        EXPECT_EQ(bits(got[i]), bits(want[i]))
            << c.name << ", row " << i << ", "
            << (term == SumTerm::product ? "product" : "squared difference")
            << ", build " << sum_isa_name(isa) << ": got " << got[i]
            << ", extended precision gives " << want[i];
      }
      // The double-double builds take the same decisions (the AVX-512
      // build sums in fixed point, by another certificate).
      const bool double_double = isa != SumIsa::avx512;
      if (double_double && fallbacks_first < 0) fallbacks_first = fallbacks;
      if (double_double) {
        EXPECT_EQ(fallbacks, fallbacks_first) << c.name << ", " << sum_isa_name(isa);
      }
      if (isa == SumIsa::baseline) baseline_fallbacks += fallbacks;
    }
    tally().values += 4 * n_panels;
    tally().fallbacks += fallbacks_first;
  }
  return baseline_fallbacks;
}

// expect_same_bits_as_given on the case, and again with zero features
// appended up to 16 (zero terms leave every sum as it is), so that the
// lanes of every build sum it rather than the extended sums taken below
// fewest_terms.
std::int64_t expect_same_bits(const SumCase& c) {
  std::int64_t fallbacks = expect_same_bits_as_given(c);
  if (c.p < 16) {
    SumCase padded = c;
    padded.name += ", padded to 16 features";
    padded.p = 16;
    for (auto& row : padded.rows) row.resize(16, 0.0);
    padded.z.resize(16, 0.0);
    fallbacks += expect_same_bits_as_given(padded);
  }
  return fallbacks;
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// R's NA: a NaN whose payload R tells from NaN.
const double kNA = from_bits(0x7FF00000000007A2ULL);
const double kMin = std::numeric_limits<double>::min();
const double kDenorm = std::numeric_limits<double>::denorm_min();
const double kMax = std::numeric_limits<double>::max();

// A case whose rows are given explicitly (z all ones unless given).
SumCase explicit_case(std::string name, std::vector<std::vector<double>> rows,
                      std::vector<double> z = {}) {
  SumCase c;
  c.name = std::move(name);
  c.p = rows.empty() ? static_cast<std::int64_t>(z.size())
                     : static_cast<std::int64_t>(rows[0].size());
  c.rows = std::move(rows);
  c.z = z.empty() ? std::vector<double>(static_cast<std::size_t>(c.p), 1.0) : z;
  return c;
}

// rows x p values drawn by gen, and z likewise.
SumCase random_case(std::string name, std::int64_t rows, std::int64_t p,
                    std::uint64_t seed,
                    const std::function<double(std::mt19937_64&)>& gen) {
  std::mt19937_64 rng(seed);
  SumCase c;
  c.name = std::move(name);
  c.p = p;
  c.rows.assign(static_cast<std::size_t>(rows),
                std::vector<double>(static_cast<std::size_t>(p)));
  for (auto& r : c.rows)
    for (double& v : r) v = gen(rng);
  c.z.resize(static_cast<std::size_t>(p));
  for (double& v : c.z) v = gen(rng);
  return c;
}

TEST(KernelSums, TiesAndDoubleRoundingsTakeTheFallback) {
  const double h = std::ldexp(1.0, -53);  // half an ulp of 1
  // Sums (z = 1) that sit exactly on a double midpoint, or just beside one
  // by less than the long double keeps: 1 + 2^-53 + 2^-100 rounds to
  // 1 + 2^-53 in extended precision and then, a tie, to 1; the true sum
  // rounds to 1 + 2^-52. Only the extended path's own rounding is right.
  const SumCase c = explicit_case(
      "ties",
      {{1.0, h, 0.0},                          // tie, to even: 1
       {1.0, 3 * h, 0.0},                      // tie, to even: 1 + 2^-51
       {1.0, h, std::ldexp(1.0, -100)},        // double rounding: 1
       {1.0, h, -std::ldexp(1.0, -100)},       // below the tie: 1
       {1.0, 3 * h, std::ldexp(1.0, -100)},    // double rounding
       {1.0, 3 * h, -std::ldexp(1.0, -100)},
       {1.0, h, std::ldexp(1.0, -64)},          // kept by long double: up
       {1.0, -h / 2, 0.0},                     // tie below a power of two
       {1.0, -h / 2, std::ldexp(1.0, -100)},   // double rounding at 2^0
       {-1.0, -h, -std::ldexp(1.0, -100)},     // negative side
       {1e16, 1.0, 0.0},                       // 1e16 + 1: a tie of doubles
       {1e16, 1.0, 1e-30}});
  const std::int64_t fallbacks = expect_same_bits(c);
  // The rows on or within 2^-64 of a midpoint cannot be certified.
  EXPECT_GE(fallbacks, 9) << "near-midpoint sums were certified";
}

TEST(KernelSums, NonFiniteAndExtremeValuesGiveTheSameBits) {
  const double big = std::ldexp(1.0, 600);
  const double mid = std::ldexp(1.0, 480);  // squares near the bound on B
  const std::vector<SumCase> cases = {
      explicit_case("overflow of a term", {{1e300, 1.0}, {-1e300, 1.0},
                                           {kMax, -kMax}, {1e200, 1e200}},
                    {1e10, 1.0}),
      explicit_case("overflow of the sum", {{kMax, kMax}, {kMax, -kMax},
                                            {kMax / 2, kMax / 2}, {big, big}},
                    {1.0, 1.0}),
      explicit_case("near 2^960", {{mid, mid, 1.0}, {mid, -mid, 1.0},
                                   {std::ldexp(1.0, 481), 1.0, -1.0},
                                   {std::ldexp(1.0, 479), 3.0, 0.5}},
                    {std::ldexp(1.0, 480), std::ldexp(1.0, 480), 1.0}),
      explicit_case("infinities", {{kInf, 1.0}, {kInf, -kInf}, {-kInf, 0.0},
                                   {1.0, kInf}}),
      explicit_case("NaN and NA", {{kNaN, 1.0}, {kNA, 1.0}, {1.0, kNA},
                                   {kNA, kNaN}, {kNaN, kNA}, {0.0, kNaN}}),
      explicit_case("NA in z", {{1.0, 2.0}, {0.0, 0.0}}, {kNA, 1.0}),
      // Two NaN operands: the payload kept depends on operand positions.
      explicit_case("NaN times NaN", {{kNA, 1.0}, {-kNaN, 2.0}, {kNaN, kNA},
                                      {-kNA, -kNaN}, {kNaN, 1.0}},
                    {-kNaN, kNA}),
      explicit_case("subnormals", {{kDenorm, kDenorm}, {kMin, -kDenorm},
                                   {kMin / 3, kMin / 5}, {1e-310, 1e-300},
                                   {kDenorm, 1.0}, {1.0, kDenorm}}),
      explicit_case("underflowing products", {{1e-160, 1e-170}, {1e-200, 1.0},
                                              {-1e-160, 1e-160}},
                    {1e-160, 1e-150}),
      explicit_case("tiny bound", {{std::ldexp(1.0, -450), 1.0},
                                   {std::ldexp(1.0, -500), 0.0}},
                    {std::ldexp(1.0, -450), std::ldexp(1.0, -460)}),
      explicit_case("signed zeros", {{-0.0, -0.0}, {0.0, -0.0}, {-0.0, 0.0},
                                     {0.0, 0.0}, {-1.0, 1.0}, {1.0, -1.0}},
                    {-0.0, 1.0}),
      explicit_case("cancellation", {{1e16, 1.0, -1e16}, {1.0, 1e100, -1e100},
                                     {0.1, 0.2, -0.3}, {3.0, -3.0, 1e-300}}),
      // Exact cancellation of large terms, then a term far below their
      // units (in fixed point it rounds, or underflows, to 0 units).
      explicit_case("cancelled, then tiny",
                    {{std::ldexp(1.0, 900), -std::ldexp(1.0, 900), kDenorm},
                     {std::ldexp(1.0, 70), -std::ldexp(1.0, 70), std::ldexp(1.0, -1000)},
                     {-std::ldexp(1.0, 70), std::ldexp(1.0, 70), -kMin},
                     {1.0, -1.0, 0.0}, {-2.0, 2.0, -0.0},
                     {1e300, -1e300, 1.0}}),
      explicit_case("powers of two", {{0.5, 0.25, 0.25}, {1.0, -std::ldexp(1.0, -60), 0.0},
                                      {2.0, -std::ldexp(1.0, -53), -std::ldexp(1.0, -54)},
                                      {4.0, std::ldexp(1.0, -51), 0.0}}),
  };
  for (const SumCase& c : cases) expect_same_bits(c);
}

TEST(KernelSums, ShapesAndRandomDataGiveTheSameBits) {
  std::int64_t fallbacks_normal = 0;
  std::int64_t values_normal = 0;
  const auto normal = [](std::mt19937_64& rng) {
    return std::normal_distribution<double>()(rng);
  };
  // Terms of widely spread magnitudes and signs.
  const auto spread = [](std::mt19937_64& rng) {
    const double u = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
    return std::ldexp(u, static_cast<int>(rng() % 121) - 60);
  };
  // Few bits, so that sums often land on or next to ties.
  const auto coarse = [](std::mt19937_64& rng) {
    return std::ldexp(static_cast<double>(static_cast<int>(rng() % 2049) - 1024),
                      static_cast<int>(rng() % 7) - 3);
  };
  for (std::int64_t p : {0, 1, 2, 3, 8, 9, 17, 50, 300}) {
    for (std::int64_t rows : {1, 4, 7, 13}) {
      const std::uint64_t seed = static_cast<std::uint64_t>(p * 100 + rows);
      const SumCase a = random_case("normal p=" + std::to_string(p), rows, p, seed, normal);
      const std::int64_t fallbacks = expect_same_bits(a);
      // Below fewest_terms the extended sums are taken on purpose.
      if (p >= kandu::kernel_detail::fewest_terms(SumIsa::baseline, false)) {
        fallbacks_normal += fallbacks;
        values_normal += 2 * ((rows + 3) / 4) * 4;
      }
      expect_same_bits(random_case("spread p=" + std::to_string(p), rows, p, seed, spread));
      expect_same_bits(random_case("coarse p=" + std::to_string(p), rows, p, seed, coarse));
    }
  }
  // The fast path does the work: most sums of ordinary data are certified
  // (from the sizes where it runs).
  EXPECT_LT(fallbacks_normal * 5, values_normal)
      << fallbacks_normal << " of " << values_normal << " sums fell back";
}

// The builds the tables ran in, and the share of sums that fell back; fails
// when a build this CPU runs was not exercised. ctest runs every test in a
// process of its own, so this one first runs a few cases itself.
TEST(KernelSums, ZBuildsExercised) {
  const auto normal = [](std::mt19937_64& rng) {
    return std::normal_distribution<double>()(rng);
  };
  for (std::int64_t p : {1, 9, 50}) {
    expect_same_bits(random_case("builds p=" + std::to_string(p), 7, p,
                                 static_cast<std::uint64_t>(p), normal));
  }
  std::string line;
  bool missing = false;
  for (SumIsa isa : all_sum_isas) {
    const std::int64_t runs = tally().runs[static_cast<int>(isa)];
    if (!line.empty()) line += ", ";
    line += std::string(sum_isa_name(isa)) + " " + std::to_string(runs);
    if (sum_isa_supported(isa) && runs == 0) missing = true;
  }
  std::printf("kernel sums: builds exercised: %s; %lld of %lld sums fell back\n",
              line.c_str(), static_cast<long long>(tally().fallbacks),
              static_cast<long long>(tally().values));
  RecordProperty("builds_exercised", line);
  EXPECT_FALSE(missing) << "a build this CPU runs was not exercised: " << line;
  EXPECT_GT(tally().runs[0], 0);
}

}  // namespace
