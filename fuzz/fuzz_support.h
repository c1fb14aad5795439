// Shared set-up of the fuzz targets.
#pragma once

#include <cstdlib>

namespace ksv::fuzz {

// A broken promise of the code under test: abort, so the fuzzer (or the
// replay) reports the input.
[[noreturn]] inline void fail() {
    std::abort();
}

inline void check(bool condition) {
    if (!condition) {
        fail();
    }
}

}  // namespace ksv::fuzz
