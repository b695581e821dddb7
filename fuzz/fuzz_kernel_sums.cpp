// libFuzzer target for the certified panel sums (kernels/kernel_sums.h):
// 1 to 13 rows of 0 to 300 features against one row z, both terms
// (products, squared differences), values built to be hard: any double
// (NaN with payloads, infinities, -0.0, subnormals, extremes), sums placed
// on or beside double midpoints (a base plus terms at and below its half
// ulp), wide spreads of exponents, cancelling pairs. Each build the CPU runs
// must give the bits of the extended-precision panel sums. When the run ends
// it prints
//   kernel sums: inputs run N, fallbacks taken F of V sums, differences D
//   builds exercised: sse2 N, avx2 N, avx512 N; skipped: none
// and any difference aborts at once (a finding, with its reproducer).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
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
using kandu_fuzz::ByteReader;

std::int64_t inputs_run = 0;
std::int64_t sums_checked = 0;
std::int64_t fallbacks_taken = 0;
std::int64_t differences = 0;
std::int64_t build_runs[3] = {0, 0, 0};

void report() {
  std::printf("kernel sums: inputs run %lld, fallbacks taken %lld of %lld sums, "
              "differences %lld\n",
              static_cast<long long>(inputs_run), static_cast<long long>(fallbacks_taken),
              static_cast<long long>(sums_checked), static_cast<long long>(differences));
  std::string line;
  std::string skipped;
  for (SumIsa isa : all_sum_isas) {
    if (!line.empty()) line += ", ";
    line += std::string(sum_isa_name(isa)) + " " +
            std::to_string(build_runs[static_cast<int>(isa)]);
    if (sum_isa_supported(isa) && build_runs[static_cast<int>(isa)] == 0) {
      skipped += (skipped.empty() ? "" : ", ") + std::string(sum_isa_name(isa));
    }
  }
  std::printf("builds exercised: %s; skipped: %s\n", line.c_str(),
              skipped.empty() ? "none" : skipped.c_str());
  std::fflush(stdout);
}

// A value of the given style; base is the row's leading magnitude, for the
// styles that aim at midpoints.
double value(ByteReader& in, int style, double base) {
  switch (style) {
    case 0:
      return in.any_double();
    case 1: {
      // Exact multiples of base's half ulp (and of smaller powers of two),
      // so that sums land on and right beside midpoints.
      const int shift = 53 + in.u8() % 60;
      const double unit = std::ldexp(base, -shift);
      return unit * static_cast<double>(static_cast<std::int8_t>(in.u8()));
    }
    case 2: {
      // Spread exponents, either sign.
      const double mant = static_cast<double>(static_cast<std::int16_t>(in.u16())) / 32768.0;
      return std::ldexp(mant, static_cast<int>(in.u16() % 2101) - 1075);
    }
    default:
      return static_cast<double>(static_cast<std::int8_t>(in.u8())) / 8.0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit(report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const std::uint8_t head = in.u8();
  const SumTerm term = head & 1 ? SumTerm::squared_difference : SumTerm::product;
  const int style = (head >> 1) % 4;
  const std::int64_t m = 1 + in.u8() % 13;
  const std::uint8_t size_byte = in.u8();
  // Mostly rows of 3 to 35 features (the lanes run from 3 to 12 features,
  // by build and term; below, the extended sums themselves), now and then
  // 0 to 300.
  const std::int64_t p = size_byte < 200 ? 3 + size_byte % 33 : in.u16() % 301;
  const std::int64_t n_panels = (m + 3) / 4;

  // The features column-major (m x p), then packed like the kernels do.
  std::vector<double> x(static_cast<std::size_t>(m * p));
  std::vector<double> z(static_cast<std::size_t>(p));
  const double base = std::ldexp(1.0, static_cast<int>(in.u8() % 64) - 32);
  for (std::int64_t k = 0; k < p; ++k) {
    // The first feature carries the base (a product with z_0 = 1), the
    // rest the style's values; a cancelling pair now and then.
    z[k] = (style == 1 && k == 0) ? 1.0 : value(in, style, base);
    if (style == 1 && k > 0 && in.u8() % 2) z[k] = 1.0;
  }
  for (std::int64_t i = 0; i < m; ++i) {
    for (std::int64_t k = 0; k < p; ++k) {
      double v;
      if (style == 1 && k == 0) {
        v = base * (1.0 + static_cast<double>(in.u8()) / 256.0);
      } else if (k > 0 && in.u8() % 16 == 0) {
        v = -x[i + (k - 1) * m];  // cancels the previous feature's term
      } else {
        v = value(in, style, base);
      }
      x[i + k * m] = v;
    }
  }
  const std::vector<double> panels = kandu::kernel_detail::pack_panels(x.data(), m, p);
  const double* zp = z.empty() ? nullptr : z.data();

  std::vector<double> want(static_cast<std::size_t>(4 * n_panels));
  if (term == SumTerm::product) {
    ExtendedPanelSums{}.run<Product>(panels.data(), n_panels, zp, p, want.data());
  } else {
    ExtendedPanelSums{}.run<SquaredDifference>(panels.data(), n_panels, zp, p, want.data());
  }
  ++inputs_run;
  for (SumIsa isa : all_sum_isas) {
    if (!sum_isa_supported(isa)) continue;
    std::vector<double> got(want.size(), -3.0);
    const std::int64_t taken =
        sum_panels_fast(isa, term, panels.data(), n_panels, zp, p, got.data());
    ++build_runs[static_cast<int>(isa)];
    if (isa == SumIsa::baseline) {
      fallbacks_taken += taken;
      sums_checked += 4 * n_panels;
    }
    for (std::int64_t i = 0; i < m; ++i) {
      if (std::memcmp(&got[i], &want[i], sizeof(double)) != 0) {
        ++differences;
        std::fprintf(stderr,
                     "difference: build %s, %s, p %lld, row %lld: %a against %a\n",
                     sum_isa_name(isa),
                     term == SumTerm::product ? "products" : "squared differences",
                     static_cast<long long>(p), static_cast<long long>(i), got[i], want[i]);
        std::abort();
      }
    }
  }
  return 0;
}
