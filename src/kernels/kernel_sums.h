// Panel sums at vector speed: the sums of kernel_tiles.h's sum_panel, to the
// same bits, formed in double-double (or fixed point) and certified against the
// extended-precision sum, which is computed only where the certificate fails.
#ifndef KANDU_KERNELS_KERNEL_SUMS_H
#define KANDU_KERNELS_KERNEL_SUMS_H

#include <cstdint>

namespace kandu {
namespace kernel_detail {

// Which terms a sum adds: x_k z_k, or (x_k - z_k)^2 (never negative, which
// the squared build exploits).
enum class SumTerm { product, squared_difference };

// Builds of the lane code, chosen at run time: the baseline (SSE2 on
// x86-64, portable code elsewhere), AVX2, and AVX-512 (F and DQ). The
// baseline and AVX2 builds compute the same operations on the same
// doubles, so the same values take the fallback. The AVX-512 build sums
// in 64-bit fixed point instead (kernel_sums_fixed.inc), certified by its
// own bound. Every build gives the same bits.
enum class SumIsa { baseline = 0, avx2 = 1, avx512 = 2 };
constexpr SumIsa all_sum_isas[] = {SumIsa::baseline, SumIsa::avx2, SumIsa::avx512};

bool sum_isa_supported(SumIsa isa);
// The widest build this CPU runs (asked once, then remembered).
SumIsa best_sum_isa();
const char* sum_isa_name(SumIsa isa);

// sums[4 q + r] = sum_k term(panels[(q p + k) 4 + r], z[k]) for the panels
// q in [0, n_panels) (layout of pack_panels), each to the bits of
// sum_panel: the terms in double, added in k order in extended precision
// from zero, rounded to double once. Returns how many of the 4 n_panels sums
// took the extended-precision fallback. isa must be supported.
//
// How: each sum is accumulated in double-double (hi + lo, an error-free
// transformation per term), alongside B = sum_k |hi_k|, the partial sums'
// magnitudes. B bounds both the error of the double-double value (by
// p u^2 B, u = 2^-53) and that of the extended-precision accumulation it
// must reproduce (by u_x B (1 + p u) / (1 - p u_x), u_x = 2^-64 being the
// unit roundoff of a 64-bit significand). When the pair rounds to r and the
// whole interval of those bounds around it lies strictly inside r's
// rounding interval (no double midpoint within reach), the extended sum
// rounds to r as well. Otherwise, or when B is not finite, is 0 < B <
// 2^-900 or B > 2^960 (where neither overflow nor underflow of the bounds
// can be excluded), or when p > 2^20, the sum is recomputed in extended
// precision. B = 0 means every term is zero, and the extended sum is +0.
std::int64_t sum_panels_fast(SumIsa isa, SumTerm term, const double* panels,
                             std::int64_t n_panels, const double* z,
                             std::int64_t p, double* sums);

// Below this many terms the extended-precision sums themselves are the
// faster way to their bits, and sum_panels_fast computes them so (all its
// sums count as fallbacks): the lanes' fixed cost per sum (the rounding of
// the pair, the certificate, the masks) outweighs a few x87 additions. On
// an AMD Zen 4 (one thread, 1024 x 256 sums of normal data) the
// double-double lanes overtook them at 12 terms for products and 6 for
// squared differences, the fixed-point lanes at 7 and 3.
inline std::int64_t fewest_terms(SumIsa isa, bool squared) {
  if (isa == SumIsa::avx512) return squared ? 3 : 7;
  return squared ? 6 : 12;
}

// True when long double has a 64-bit (x87) or 113-bit (binary128)
// significand with round-to-nearest, the accumulations the bounds above are
// written for; elsewhere sum_panels_fast computes every sum in extended
// precision.
bool fast_sums_certified();

}  // namespace kernel_detail
}  // namespace kandu

#endif  // KANDU_KERNELS_KERNEL_SUMS_H
