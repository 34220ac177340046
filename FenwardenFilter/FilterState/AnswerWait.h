#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Locks/CheckedMutex.h"

namespace fenwarden {

// Flows that wait for the user's answer about a program of the secure
// connection: a bounded list of entries, each with a test that tells whether
// its flow must still wait and a step that ends the wait. An entry ends when a
// recheck finds it no longer waits, or 120 s after it was registered.
//
// Invariants: at most `mostHeld` entries, at most `mostPerProgram` for one
// program; identifiers grow along the list; an entry leaves the list only
// together with the one call of its `settle`, made by whoever removed it, so a
// recheck and an expiry that race for an entry settle it once.
//
// `lock` guards the list only: `waiting` and `settle` always run with it
// released, because the waiting test takes the filter state's lock and the
// filter state calls `recheck()` after releasing its own. The two locks never
// nest. Instances are owned by a `std::shared_ptr` (the expiry checks hold the
// wait weakly); `shared()` is one that lives as long as the process.
class AnswerWait : public std::enable_shared_from_this<AnswerWait> {
public:
    static constexpr size_t mostHeld = 64;
    static constexpr size_t mostPerProgram = 16;
    static constexpr double longestWait = 120;
    static constexpr double expiryDelay = 120.1;  // the check runs just after the entry's age is reached

    struct Held {
        int64_t id = 0;
        std::string program;  // the waiting program's key
        double since = 0;     // system uptime at registration
        std::function<bool()> waiting;
        std::function<void()> settle;
    };

    AnswerWait() = default;
    virtual ~AnswerWait() = default;
    AnswerWait(const AnswerWait&) = delete;
    AnswerWait& operator=(const AnswerWait&) = delete;

    static AnswerWait& shared();

    // Registers a waiting flow and schedules its expiry check; answers false,
    // changing nothing, when the list or the program's share of it is full.
    // The caller pauses its flow only after a true answer.
    bool hold(const std::string& program, double since, std::function<bool()> waiting,
              std::function<void()> settle);
    // Settles every entry whose `waiting` answers false; the others stay in order.
    virtual void recheck();
    // Settles every entry registered `longestWait` seconds or more before `now`
    // (seconds of system uptime).
    void expire(double now);

    // The identifiers held, in order.
    std::vector<int64_t> heldIDs() const;

private:
    // Removes the entries `leaves` picks, in list order, and answers them.
    std::vector<Held> takeOut(const std::function<bool(const Held&)>& leaves);
    static void settleAll(const std::vector<Held>& taken);
    void scheduleExpiry();

    mutable platform::CheckedMutex lock{"AnswerWait.lock"};
    std::vector<Held> held;
    int64_t lastID = 0;
};

}  // namespace fenwarden
