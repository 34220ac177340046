/*
 * Passes each libFuzzer input to the proxy request checks, aborting on failure.
 */
#include <cstdlib>

#include "Fuzz/WireFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!wirefuzz::fuzzProxyRequest(platform::ByteSpan(data, size))) std::abort();
    return 0;
}
