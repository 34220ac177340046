/*
 * Records the writes and closes made on a fake flow and lets a test wait for them. Each change is
 * stored under the flow's lock and announced after the lock is released; closes and writes share
 * one condition variable, so each wait rechecks its own condition. Writes succeed at once, on the
 * writer's thread.
 */
#include "Platform/AppProxy/FakeAppProxyFlows.h"

#include <utility>

namespace platform {

void FakeFlowRecord::noteClosed(bool read, std::optional<int> closeError) {
    {
        std::lock_guard guard(lock);
        (read ? readClosed : writeClosed) = true;
        // A close without an error keeps an earlier one: read closed with 5, then write closed
        // with none, still reports 5.
        if (closeError) error = closeError;
    }
    changed();
}

bool FakeFlowRecord::closedForReading() const {
    std::lock_guard guard(lock);
    return readClosed;
}

bool FakeFlowRecord::closedForWriting() const {
    std::lock_guard guard(lock);
    return writeClosed;
}

std::optional<int> FakeFlowRecord::closeError() const {
    std::lock_guard guard(lock);
    return error;
}

bool FakeFlowRecord::waitForClosed() const {
    std::unique_lock guard(lock);
    return condition.wait_for(guard, patience, [&] { return readClosed && writeClosed; });
}

void FakeUDPFlow::writeDatagrams(Datagrams datagrams, Completion completion) {
    {
        std::lock_guard guard(lock);
        for (auto& each : datagrams) output.push_back(std::move(each));
    }
    changed();
    // Runs with the lock released, so a completion may write again or call `written`.
    if (completion) completion(std::nullopt);
}

NEAppProxyUDPFlow::Datagrams FakeUDPFlow::written() const {
    std::lock_guard guard(lock);
    return output;
}

bool FakeUDPFlow::waitForWritten(size_t count) const {
    std::unique_lock guard(lock);
    // Counts datagrams, not calls: one write of three satisfies a count of 3.
    return condition.wait_for(guard, patience, [&] { return output.size() >= count; });
}

void FakeTCPFlow::writeData(Bytes data, Completion completion) {
    {
        std::lock_guard guard(lock);
        output.push_back(std::move(data));
    }
    changed();
    if (completion) completion(std::nullopt);
}

std::vector<Bytes> FakeTCPFlow::written() const {
    std::lock_guard guard(lock);
    return output;
}

bool FakeTCPFlow::waitForWrites(size_t count) const {
    std::unique_lock guard(lock);
    return condition.wait_for(guard, patience, [&] { return output.size() >= count; });
}

}  // namespace platform
