// Which builds of the solver's sweeps this CPU runs, asked of the CPU itself
// rather than of the library, and a tally of the builds a differential test
// or fuzz run exercised: a build the CPU runs that the library left out, or
// that a run skipped, shows as skipped instead of passing unseen. Shared by
// the C++ tests and the fuzz targets.
#ifndef KANDU_TESTS_SWEEP_BUILDS_H
#define KANDU_TESTS_SWEEP_BUILDS_H

#include <cstdint>
#include <string>

#include "solver/smo_sweep.h"

namespace kandu_test {

inline bool cpu_runs(kandu::SweepIsa isa) {
  switch (isa) {
    case kandu::SweepIsa::generic:
      return true;
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
    case kandu::SweepIsa::avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case kandu::SweepIsa::avx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
#endif
    default:
      return false;
  }
}

// Runs per build.
struct BuildTally {
  std::int64_t runs[3] = {0, 0, 0};

  void count(kandu::SweepIsa isa) { ++runs[static_cast<int>(isa)]; }

  // "sse2 1500, avx2 1500, avx512 1500": every build with its runs.
  std::string exercised() const {
    std::string s;
    for (kandu::SweepIsa isa : kandu::all_sweep_isas) {
      if (!s.empty()) s += ", ";
      s += std::string(kandu::sweep_isa_name(isa)) + " " +
           std::to_string(runs[static_cast<int>(isa)]);
    }
    return s;
  }

  // The builds this CPU runs that were not exercised, or "" when none.
  std::string skipped() const {
    std::string s;
    for (kandu::SweepIsa isa : kandu::all_sweep_isas) {
      if (cpu_runs(isa) && runs[static_cast<int>(isa)] == 0) {
        if (!s.empty()) s += " ";
        s += kandu::sweep_isa_name(isa);
      }
    }
    return s;
  }
};

}  // namespace kandu_test

#endif  // KANDU_TESTS_SWEEP_BUILDS_H
