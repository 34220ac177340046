#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/AppProxy/NEAppProxyFlow.h"

namespace platform {

// For tests: flows driven by hand. A read waits until the test delivers
// something; completions run on the thread that delivers. Writes and closes
// are recorded, and the test can wait for them without sleeping.
class FakeFlowRecord {
public:
    std::optional<NWInterface> interface;
    std::string program = "com.example.asker";
    std::optional<int> openError;

    void noteClosed(bool read, std::optional<int> error);
    bool closedForReading() const;
    bool closedForWriting() const;
    std::optional<int> closeError() const;
    // Wait until the flow is closed both ways; false when that takes longer
    // than any working test would (a fault), so that the test fails instead of hanging.
    bool waitForClosed() const;

protected:
    static constexpr std::chrono::seconds patience{20};
    void changed() const { condition.notify_all(); }
    mutable std::mutex lock;
    mutable std::condition_variable condition;

private:
    bool readClosed = false;
    bool writeClosed = false;
    std::optional<int> error;
};

// The reads of a fake flow: what the test delivers goes to the waiting read,
// or waits for the next one; completions run on the thread that meets them.
template <typename Item>
class FakeReads {
public:
    using Reader = std::function<void(std::optional<Item>, std::optional<int>)>;

    void read(Reader reader) {
        std::unique_lock guard(lock);
        ++reads;
        waiting = std::move(reader);
        handOver(guard);
    }
    void deliver(std::optional<Item> item, std::optional<int> error) {
        std::unique_lock guard(lock);
        ready.emplace_back(std::move(item), error);
        handOver(guard);
    }
    // A read still waiting gets nothing: the flow was closed.
    void endWaiting() {
        std::unique_lock guard(lock);
        auto reader = std::exchange(waiting, std::nullopt);
        guard.unlock();
        if (reader) (*reader)(std::nullopt, std::nullopt);
    }
    size_t issued() const {
        std::lock_guard guard(lock);
        return reads;
    }

private:
    void handOver(std::unique_lock<std::mutex>& guard) {
        if (ready.empty() || !waiting) return;
        auto reader = std::move(*waiting);
        waiting.reset();
        auto [item, error] = std::move(ready.front());
        ready.pop_front();
        guard.unlock();
        reader(std::move(item), error);
    }

    mutable std::mutex lock;
    std::deque<std::pair<std::optional<Item>, std::optional<int>>> ready;
    std::optional<Reader> waiting;
    size_t reads = 0;
};

// What both kinds of fake flow share: `Flow` is the interface faked, `Item`
// what one read gives and `Written` what one write records.
template <typename Flow, typename Item, typename Written>
class FakeFlow : public Flow, public FakeFlowRecord {
public:
    using Completion = NEAppProxyFlow::Completion;
    using ReadCompletion = std::function<void(std::optional<Item>, std::optional<int>)>;

    void open(Completion completion) override { completion(openError); }
    // A read still waiting ends, as the system ends it.
    void closeReadWithError(std::optional<int> error) override {
        noteClosed(true, error);
        reads.endWaiting();
    }
    void closeWriteWithError(std::optional<int> error) override { noteClosed(false, error); }
    std::optional<NWInterface> networkInterface() const override { return interface; }
    std::string sourceAppSigningIdentifier() const override { return program; }

    // Hands an item (or the end, with none) to the waiting read, or to the next one.
    void deliver(std::optional<Item> item, std::optional<int> error = std::nullopt) {
        reads.deliver(std::move(item), error);
    }
    size_t readsIssued() const { return reads.issued(); }

    std::vector<Written> written() const {
        std::lock_guard guard(lock);
        return output;
    }
    // Wait until `count` items are written; false, as waitForClosed, when that
    // takes longer than any working test would.
    bool waitForWritten(size_t count) const {
        std::unique_lock guard(lock);
        return condition.wait_for(guard, patience, [&] { return output.size() >= count; });
    }

protected:
    // Records one write, all its items at once, and completes it.
    void noteWritten(std::vector<Written> items, const Completion& completion) {
        {
            std::lock_guard guard(lock);
            for (auto& each : items) output.push_back(std::move(each));
        }
        changed();
        if (completion) completion(std::nullopt);
    }

    FakeReads<Item> reads;

private:
    std::vector<Written> output;
};

// Records each datagram written.
class FakeUDPFlow final : public FakeFlow<NEAppProxyUDPFlow, NEAppProxyUDPFlow::Datagrams,
                                          NEAppProxyUDPFlow::Datagrams::value_type> {
public:
    void readDatagrams(ReadCompletion completion) override { reads.read(std::move(completion)); }
    void writeDatagrams(Datagrams datagrams, Completion completion) override {
        noteWritten(std::move(datagrams), completion);
    }
};

// An endpoint that is no host and port ("url", "service"). Set field by
// field: GCC 12 at -O3 takes the braced form's empty host for one that may be
// used uninitialised.
inline NWEndpoint otherEndpoint(std::string description) {
    NWEndpoint endpoint;
    endpoint.kind = NWEndpoint::Kind::other;
    endpoint.description = std::move(description);
    return endpoint;
}

// Records each write of bytes.
class FakeTCPFlow final : public FakeFlow<NEAppProxyTCPFlow, Bytes, Bytes> {
public:
    NWEndpoint remote = NWEndpoint::hostPort("192.0.2.53", 53);

    void readData(ReadCompletion completion) override { reads.read(std::move(completion)); }
    void writeData(Bytes data, Completion completion) override { noteWritten({std::move(data)}, completion); }
    NWEndpoint remoteEndpoint() const override { return remote; }
};

}  // namespace platform
