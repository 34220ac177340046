/*
 * Passes each libFuzzer input to fuzzDNSProxy, aborting when it returns false.
 */
#include <cstdlib>

#include "Fuzz/DNSProxyFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!dnsproxyfuzz::fuzzDNSProxy(platform::ByteSpan(data, size))) std::abort();
    return 0;
}
