// Builds of the certified panel sums, one per instruction set, and the
// run-time choice between them. The lane code (kernel_sums_lanes.inc) is
// compiled once per build, each in its own namespace so that no function is
// shared between builds, the AVX2 build under a target attribute so that the
// rest of the library keeps the baseline instruction set.
#include "kernels/kernel_sums.h"

#include "kernels/kernel_tiles.h"

#include <cstdint>
#include <limits>

#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32)
#include <immintrin.h>
#endif

// The AVX2 build on x86-64 with GCC or clang, chosen at run time. (Not on
// Windows, where the stack is not kept aligned for 32-byte spills.)
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32)
#define KANDU_SUMS_X86 1
#else
#define KANDU_SUMS_X86 0
#endif

#define KANDU_SUMS_INLINE inline __attribute__((always_inline))

namespace kandu {
namespace kernel_detail {

namespace {

// The extended-precision sums of the lanes in pending[0 .. count) (each
// 2 (4 q + r) + s: lane r of panel q, s set when a NaN or an infinity may
// be involved; in increasing order) into sums. Compiled here once, for the
// baseline instruction set, whichever build asks.
//  - Special lanes: through sum_panel itself, its code and not merely its
//    arithmetic, so that even the payload of a NaN (an operation on two NaNs
//    keeps the one in a given operand position, and operand positions are
//    the compiler's choice) comes out as in the kernel matrices.
//  - The others (finite terms only, where IEEE arithmetic fixes every bit):
//    up to four lanes from any panels side by side, each with sum_panel's
//    operations for its lane in the same order.
template <class Term>
__attribute__((noinline)) void extended_lanes(const double* panels,
                                              std::int64_t stride,
                                              const double* z, std::int64_t p,
                                              const std::int64_t* pending,
                                              int count, double* sums) {
  double four[kPanelRows];
  std::int64_t done = -1;  // the panel whose sums are in four
  std::int64_t plain[64];
  int n_plain = 0;
  for (int i = 0; i < count; ++i) {
    const std::int64_t at = pending[i] / 2;
    if ((pending[i] & 1) == 0 && n_plain < 64) {
      plain[n_plain++] = at;
      continue;
    }
    const std::int64_t q = at / kPanelRows;
    if (q != done) {
      sum_panel<Term>(panels + q * stride, z, p, four);
      done = q;
    }
    sums[at] = four[at % kPanelRows];
  }
  for (int first = 0; first < n_plain; first += 4) {
    const int n = n_plain - first < 4 ? n_plain - first : 4;
    const double* x[4];
    for (int i = 0; i < 4; ++i) {
      // Missing chains repeat the first; their sums are not stored.
      const std::int64_t at = plain[first + (i < n ? i : 0)];
      x[i] = panels + (at / kPanelRows) * stride + at % kPanelRows;
    }
    long double s0 = 0.0L;
    long double s1 = 0.0L;
    long double s2 = 0.0L;
    long double s3 = 0.0L;
    for (std::int64_t k = 0; k < p; ++k) {
      const double zk = z[k];
      const double t0 = Term::term(x[0][k * kPanelRows], zk);
      const double t1 = Term::term(x[1][k * kPanelRows], zk);
      const double t2 = Term::term(x[2][k * kPanelRows], zk);
      const double t3 = Term::term(x[3][k * kPanelRows], zk);
      s0 += t0;
      s1 += t1;
      s2 += t2;
      s3 += t3;
    }
    const double out[4] = {static_cast<double>(s0), static_cast<double>(s1),
                           static_cast<double>(s2), static_cast<double>(s3)};
    for (int i = 0; i < n; ++i) sums[plain[first + i]] = out[i];
  }
}

// The factor c of the double-double certificate (see kernel_sums.h): up to
// 2^20 terms, (1 + p u)/(1 - p u_x) and the rounding of B's own sum stay
// below 1 + 2^-31, which the factor 1 + 2^-20 covers with room for the
// roundings of c and of B c.
double certificate_factor(std::int64_t p) {
  return (0x1p-64 + static_cast<double>(p) * 0x1p-106) * (1.0 + 0x1p-20);
}

// Called by the lane code of every build (defined before it, without a
// target attribute).
void extended_pending(bool squared, const double* panels, std::int64_t stride,
                      const double* z, std::int64_t p,
                      const std::int64_t* pending, int count, double* sums) {
  if (squared) {
    extended_lanes<SquaredDifference>(panels, stride, z, p, pending, count,
                                      sums);
  } else {
    extended_lanes<Product>(panels, stride, z, p, pending, count, sums);
  }
}

}  // namespace

namespace sums_baseline {
#define KANDU_SUMS_AVX2 0
#define KANDU_SUMS_GROUP 1
#include "kernels/kernel_sums_lanes.inc"
#undef KANDU_SUMS_GROUP
#undef KANDU_SUMS_AVX2
}  // namespace sums_baseline

#if KANDU_SUMS_X86
// GCC takes a target for every function that follows; clang takes it as an
// attribute applied to every function declared in the region (templates
// included).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace sums_avx2 {
#define KANDU_SUMS_AVX2 1
#define KANDU_SUMS_GROUP 2
#include "kernels/kernel_sums_lanes.inc"
#undef KANDU_SUMS_GROUP
#undef KANDU_SUMS_AVX2
}  // namespace sums_avx2
#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq"))), apply_to = function)
#else
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq")
#endif
namespace sums_avx512 {
inline double fixed_certificate_factor(std::int64_t p) { return certificate_factor(p); }
#include "kernels/kernel_sums_fixed.inc"
}  // namespace sums_avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif  // KANDU_SUMS_X86

bool sum_isa_supported(SumIsa isa) {
  switch (isa) {
    case SumIsa::baseline:
      return true;
    case SumIsa::avx2:
#if KANDU_SUMS_X86
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
    case SumIsa::avx512:
#if KANDU_SUMS_X86
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512dq");
#else
      return false;
#endif
  }
  return false;
}

SumIsa best_sum_isa() {
  static const SumIsa best = sum_isa_supported(SumIsa::avx512) ? SumIsa::avx512
                             : sum_isa_supported(SumIsa::avx2)  ? SumIsa::avx2
                                                                : SumIsa::baseline;
  return best;
}

const char* sum_isa_name(SumIsa isa) {
  switch (isa) {
    case SumIsa::avx512:
      return "avx512";
    case SumIsa::avx2:
      return "avx2";
    case SumIsa::baseline:
    default:
#if defined(__x86_64__) && defined(__SSE2__)
      return "sse2";
#else
      return "portable";
#endif
  }
}

bool fast_sums_certified() {
  using L = std::numeric_limits<long double>;
  return L::radix == 2 && (L::digits == 64 || L::digits == 113) &&
         L::round_style == std::round_to_nearest && L::is_iec559;
}

std::int64_t sum_panels_fast(SumIsa isa, SumTerm term, const double* panels,
                             std::int64_t n_panels, const double* z,
                             std::int64_t p, double* sums) {
  const bool squared = term == SumTerm::squared_difference;
  static const bool certified = fast_sums_certified();
  if (!certified || p > (std::int64_t{1} << 20) || p < fewest_terms(isa, squared)) {
    if (squared) {
      ExtendedPanelSums{}.run<SquaredDifference>(panels, n_panels, z, p, sums);
    } else {
      ExtendedPanelSums{}.run<Product>(panels, n_panels, z, p, sums);
    }
    return 4 * n_panels;
  }
  const double c = certificate_factor(p);
#if KANDU_SUMS_X86
  if (isa == SumIsa::avx512 && p <= sums_avx512::kFixedMaxTerms) {
    return sums_avx512::fixed_sums(squared, panels, n_panels, z, p, sums);
  }
  if (isa == SumIsa::avx2 || isa == SumIsa::avx512) {
    return sums_avx2::panels(squared, panels, n_panels, z, p, c, sums);
  }
#else
  (void)isa;
#endif
  return sums_baseline::panels(squared, panels, n_panels, z, p, c, sums);
}

}  // namespace kernel_detail
}  // namespace kandu
