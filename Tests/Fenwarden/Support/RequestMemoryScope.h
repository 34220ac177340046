#pragma once

#include <future>

#include "FilterExtension/Records/SiteProbe/RequestMemory.h"

namespace testsupport {

// The process's one request memory, emptied when the scope starts and again
// when it ends, so pauses and trace marks of one test never reach another.
class RequestMemoryScope {
public:
    RequestMemoryScope() { reset(); }
    ~RequestMemoryScope() { reset(); }
    RequestMemoryScope(const RequestMemoryScope&) = delete;
    RequestMemoryScope& operator=(const RequestMemoryScope&) = delete;

    void reset() {
        change([](fenwarden::RequestMemory& memory) { memory = {}; });
    }

    // Runs `work` on the memory's queue and waits for it.
    template <typename Work>
    void change(Work work) {
        std::promise<void> done;
        fenwarden::Requests::shared().withMemory([&](fenwarden::RequestMemory& memory) {
            work(memory);
            done.set_value();
        });
        done.get_future().wait();
    }

    fenwarden::RequestMemory snapshot() {
        fenwarden::RequestMemory copy;
        change([&](fenwarden::RequestMemory& memory) { copy = memory; });
        return copy;
    }
};

}  // namespace testsupport
