#include "Platform/AppProxy/FakeAppProxyFlows.h"

#include <utility>

namespace platform {

void FakeFlowRecord::noteClosed(bool read, std::optional<int> closeError) {
    {
        std::lock_guard guard(lock);
        (read ? readClosed : writeClosed) = true;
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

namespace {

// Hands the first ready item to a waiting reader; both leave their queue.
template <typename Item, typename Reader>
std::optional<std::pair<Reader, Item>> takeMatch(std::deque<Item>& ready, std::optional<Reader>& reader) {
    if (ready.empty() || !reader) return std::nullopt;
    std::pair<Reader, Item> match{std::move(*reader), std::move(ready.front())};
    reader.reset();
    ready.pop_front();
    return match;
}

}  // namespace

void FakeUDPFlow::closeReadWithError(std::optional<int> error) {
    noteClosed(true, error);
    std::unique_lock guard(lock);
    auto waiting = std::exchange(reader, std::nullopt);
    guard.unlock();
    if (waiting) (*waiting)(std::nullopt, std::nullopt);
}

void FakeUDPFlow::readDatagrams(ReadCompletion completion) {
    std::unique_lock guard(lock);
    ++reads;
    reader = std::move(completion);
    auto match = takeMatch(ready, reader);
    guard.unlock();
    changed();
    if (match) match->first(std::move(match->second.first), match->second.second);
}

void FakeUDPFlow::deliver(std::optional<Datagrams> batch, std::optional<int> error) {
    std::unique_lock guard(lock);
    ready.emplace_back(std::move(batch), error);
    auto match = takeMatch(ready, reader);
    guard.unlock();
    if (match) match->first(std::move(match->second.first), match->second.second);
}

void FakeUDPFlow::writeDatagrams(Datagrams datagrams, Completion completion) {
    {
        std::lock_guard guard(lock);
        for (auto& each : datagrams) output.push_back(std::move(each));
    }
    changed();
    if (completion) completion(std::nullopt);
}

size_t FakeUDPFlow::readsIssued() const {
    std::lock_guard guard(lock);
    return reads;
}

NEAppProxyUDPFlow::Datagrams FakeUDPFlow::written() const {
    std::lock_guard guard(lock);
    return output;
}

bool FakeUDPFlow::waitForWritten(size_t count) const {
    std::unique_lock guard(lock);
    return condition.wait_for(guard, patience, [&] { return output.size() >= count; });
}

void FakeTCPFlow::closeReadWithError(std::optional<int> error) {
    noteClosed(true, error);
    std::unique_lock guard(lock);
    auto waiting = std::exchange(reader, std::nullopt);
    guard.unlock();
    if (waiting) (*waiting)(std::nullopt, std::nullopt);
}

void FakeTCPFlow::readData(ReadCompletion completion) {
    std::unique_lock guard(lock);
    ++reads;
    reader = std::move(completion);
    auto match = takeMatch(ready, reader);
    guard.unlock();
    changed();
    if (match) match->first(std::move(match->second.first), match->second.second);
}

void FakeTCPFlow::deliver(std::optional<Bytes> data, std::optional<int> error) {
    std::unique_lock guard(lock);
    ready.emplace_back(std::move(data), error);
    auto match = takeMatch(ready, reader);
    guard.unlock();
    if (match) match->first(std::move(match->second.first), match->second.second);
}

void FakeTCPFlow::writeData(Bytes data, Completion completion) {
    {
        std::lock_guard guard(lock);
        output.push_back(std::move(data));
    }
    changed();
    if (completion) completion(std::nullopt);
}

size_t FakeTCPFlow::readsIssued() const {
    std::lock_guard guard(lock);
    return reads;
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
