// The builds of the solver's sweeps that a fuzz run exercised, printed as one
// line when the run ends ("builds exercised: sse2 N, avx2 N, avx512 N;
// skipped: none"); fuzz/run.sh shows the line and fails the run when it is
// missing or names a build this CPU runs as skipped.
#ifndef KANDU_FUZZ_FUZZ_BUILDS_H
#define KANDU_FUZZ_FUZZ_BUILDS_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/cpp/sweep_builds.h"

namespace kandu_fuzz {

inline kandu_test::BuildTally builds;

// libFuzzer ends a bounded run through exit(), which runs this.
inline void report_builds_at_exit() {
  std::atexit([] {
    const std::string skipped = builds.skipped();
    std::printf("builds exercised: %s; skipped: %s\n", builds.exercised().c_str(),
                skipped.empty() ? "none" : skipped.c_str());
    std::fflush(stdout);
  });
}

}  // namespace kandu_fuzz

#endif  // KANDU_FUZZ_FUZZ_BUILDS_H
