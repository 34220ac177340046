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

class FakeUDPFlow final : public NEAppProxyUDPFlow, public FakeFlowRecord {
public:
    using ReadCompletion = std::function<void(std::optional<Datagrams>, std::optional<int>)>;

    void open(Completion completion) override { completion(openError); }
    // A read still waiting ends, as the system ends it.
    void closeReadWithError(std::optional<int> error) override {
        noteClosed(true, error);
        reads.endWaiting();
    }
    void closeWriteWithError(std::optional<int> error) override { noteClosed(false, error); }
    std::optional<NWInterface> networkInterface() const override { return interface; }
    std::string sourceAppSigningIdentifier() const override { return program; }
    void readDatagrams(ReadCompletion completion) override { reads.read(std::move(completion)); }
    void writeDatagrams(Datagrams datagrams, Completion completion) override;

    // Hands a batch (or the end, with none) to the waiting read, or to the next one.
    void deliver(std::optional<Datagrams> batch, std::optional<int> error = std::nullopt) {
        reads.deliver(std::move(batch), error);
    }
    size_t readsIssued() const { return reads.issued(); }
    Datagrams written() const;
    bool waitForWritten(size_t count) const;

private:
    FakeReads<Datagrams> reads;
    Datagrams output;
};

class FakeTCPFlow final : public NEAppProxyTCPFlow, public FakeFlowRecord {
public:
    using ReadCompletion = std::function<void(std::optional<Bytes>, std::optional<int>)>;

    NWEndpoint remote = NWEndpoint::hostPort("192.0.2.53", 53);

    void open(Completion completion) override { completion(openError); }
    void closeReadWithError(std::optional<int> error) override {
        noteClosed(true, error);
        reads.endWaiting();
    }
    void closeWriteWithError(std::optional<int> error) override { noteClosed(false, error); }
    std::optional<NWInterface> networkInterface() const override { return interface; }
    std::string sourceAppSigningIdentifier() const override { return program; }
    void readData(ReadCompletion completion) override { reads.read(std::move(completion)); }
    void writeData(Bytes data, Completion completion) override;
    NWEndpoint remoteEndpoint() const override { return remote; }

    // Hands bytes (or the end, with none) to the waiting read, or to the next one.
    void deliver(std::optional<Bytes> data, std::optional<int> error = std::nullopt) {
        reads.deliver(std::move(data), error);
    }
    size_t readsIssued() const { return reads.issued(); }
    std::vector<Bytes> written() const;
    bool waitForWrites(size_t count) const;

private:
    FakeReads<Bytes> reads;
    std::vector<Bytes> output;
};

}  // namespace platform
