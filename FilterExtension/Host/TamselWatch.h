#pragma once

#include <functional>
#include <mutex>

namespace fenwarden {

// Whether the sibling edition protects the machine, and the callback told
// when that changes. Only what the filter's start hook needs is declared
// here; the watch of the sibling's files comes with the full add-on.
class TamselWatch {
public:
    virtual ~TamselWatch() = default;

    // Until the sibling watch is built, a watch that never sees the sibling.
    static TamselWatch& shared();

    // Guards `changed`.
    std::mutex lock;
    // Runs on the watch's queue after each change of the sibling's state.
    std::function<void()> changed;

    // Begins watching unless the watch is watching already.
    virtual void start() = 0;
    virtual bool protecting() = 0;
};

}  // namespace fenwarden
