/*
 * Passes each libFuzzer input to the sock_diag checks, aborting on failure.
 */
#include <cstdlib>

#include "Fuzz/SockDiagFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!sockdiagfuzz::fuzzSockDiag(platform::ByteSpan(data, size))) std::abort();
    return 0;
}
