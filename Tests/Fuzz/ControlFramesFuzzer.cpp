/*
 * Passes each libFuzzer input to fuzzControlFrames and aborts when it returns false.
 */
#include <cstdlib>

#include "Fuzz/ControlFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!controlfuzz::fuzzControlFrames(platform::ByteSpan(data, size))) std::abort();
    return 0;
}
