// Builds of the solver's sweeps, one per instruction set, and the run-time
// choice between them. The lane code (smo_sweep_lanes.inc) is compiled once
// per build, each in its own namespace so that no function is shared
// between builds, the vector builds under a target attribute so that the
// rest of the library keeps the baseline instruction set.
#include <cstring>

#include "solver/smo_sweep.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

// AVX2 and AVX-512 builds on x86-64 with GCC or clang, chosen at run time.
// (Not on Windows, where the stack is not kept aligned for 32-byte spills.)
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32)
#define KANDU_SWEEP_X86 1
#else
#define KANDU_SWEEP_X86 0
#endif

namespace kandu {

namespace sweep_generic {
#define KANDU_SWEEP_WIDTH 2
#if defined(__x86_64__) && defined(__SSE2__)
#define KANDU_SWEEP_ISA 2
#else
#define KANDU_SWEEP_ISA 0
#endif
#include "solver/smo_sweep_lanes.inc"
#undef KANDU_SWEEP_WIDTH
#undef KANDU_SWEEP_ISA
}  // namespace sweep_generic

#if KANDU_SWEEP_X86
// GCC takes a target for every function that follows; clang takes it as an
// attribute applied to every function declared in the region (templates and
// lambdas included).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace sweep_avx2 {
#define KANDU_SWEEP_WIDTH 4
#define KANDU_SWEEP_ISA 4
#include "solver/smo_sweep_lanes.inc"
#undef KANDU_SWEEP_WIDTH
#undef KANDU_SWEEP_ISA
}  // namespace sweep_avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq")
#endif
namespace sweep_avx512 {
#define KANDU_SWEEP_WIDTH 8
#define KANDU_SWEEP_ISA 8
#include "solver/smo_sweep_lanes.inc"
#undef KANDU_SWEEP_WIDTH
#undef KANDU_SWEEP_ISA
}  // namespace sweep_avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif  // KANDU_SWEEP_X86

bool sweep_isa_supported(SweepIsa isa) {
  switch (isa) {
    case SweepIsa::generic:
      return true;
#if KANDU_SWEEP_X86
    case SweepIsa::avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case SweepIsa::avx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
#endif
    default:
      return false;
  }
}

SweepIsa detect_sweep_isa() {
  if (sweep_isa_supported(SweepIsa::avx512)) return SweepIsa::avx512;
  if (sweep_isa_supported(SweepIsa::avx2)) return SweepIsa::avx2;
  return SweepIsa::generic;
}

const char* sweep_isa_name(SweepIsa isa) {
  switch (isa) {
    case SweepIsa::avx2: return "avx2";
    case SweepIsa::avx512: return "avx512";
    default:
#if defined(__x86_64__) && defined(__SSE2__)
      return "sse2";
#else
      return "portable";
#endif
  }
}

void select_sweep(SweepIsa isa, const sweep::SelectInput& in, bool second,
                  sweep::SelectResult& out) {
#if KANDU_SWEEP_X86
  if (isa == SweepIsa::avx512) return sweep_avx512::select(in, second, out);
  if (isa == SweepIsa::avx2) return sweep_avx2::select(in, second, out);
#endif
  (void)isa;
  sweep_generic::select(in, second, out);
}

void update_sweep(SweepIsa isa, const sweep::UpdateInput& in) {
#if KANDU_SWEEP_X86
  if (isa == SweepIsa::avx512) return sweep_avx512::update(in);
  if (isa == SweepIsa::avx2) return sweep_avx2::update(in);
#endif
  (void)isa;
  sweep_generic::update(in);
}

void select_sweep_range(SweepIsa isa, const sweep::SelectInput& in, bool second,
                        std::int64_t begin, std::int64_t end, sweep::SelectPartial& part) {
#if KANDU_SWEEP_X86
  if (isa == SweepIsa::avx512) return sweep_avx512::select_range(in, second, begin, end, part);
  if (isa == SweepIsa::avx2) return sweep_avx2::select_range(in, second, begin, end, part);
#endif
  (void)isa;
  sweep_generic::select_range(in, second, begin, end, part);
}

void partner_sweep_range(SweepIsa isa, const sweep::PartnerInput& in, std::int64_t begin,
                         std::int64_t end, sweep::PartnerResult& out) {
#if KANDU_SWEEP_X86
  if (isa == SweepIsa::avx512) return sweep_avx512::partner_range(in, begin, end, out);
  if (isa == SweepIsa::avx2) return sweep_avx2::partner_range(in, begin, end, out);
#endif
  (void)isa;
  sweep_generic::partner_range(in, begin, end, out);
}

void partner_sweep(SweepIsa isa, const sweep::PartnerInput& in, sweep::PartnerResult& out) {
#if KANDU_SWEEP_X86
  if (isa == SweepIsa::avx512) return sweep_avx512::partner(in, out);
  if (isa == SweepIsa::avx2) return sweep_avx2::partner(in, out);
#endif
  (void)isa;
  sweep_generic::partner(in, out);
}

}  // namespace kandu
