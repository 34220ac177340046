/*
 * Counts forks in a handler that runs in the child, registered by the first `forkGeneration` call;
 * earlier forks go uncounted.
 */
#include "Platform/Support/ForkGeneration.h"

#include <pthread.h>

#include <atomic>

namespace platform {

namespace {

std::atomic<unsigned> forksSeen{0};

}  // namespace

unsigned forkGeneration() {
    static const bool registered = pthread_atfork(nullptr, nullptr, [] { ++forksSeen; }) == 0;
    (void)registered;
    return forksSeen.load(std::memory_order_relaxed);
}

}  // namespace platform
