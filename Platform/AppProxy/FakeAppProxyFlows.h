#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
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

class FakeUDPFlow final : public NEAppProxyUDPFlow, public FakeFlowRecord {
public:
    using ReadCompletion = std::function<void(std::optional<Datagrams>, std::optional<int>)>;

    void open(Completion completion) override { completion(openError); }
    // A read still waiting ends, as the system ends it.
    void closeReadWithError(std::optional<int> error) override;
    void closeWriteWithError(std::optional<int> error) override { noteClosed(false, error); }
    std::optional<NWInterface> networkInterface() const override { return interface; }
    std::string sourceAppSigningIdentifier() const override { return program; }
    void readDatagrams(ReadCompletion completion) override;
    void writeDatagrams(Datagrams datagrams, Completion completion) override;

    // Hands a batch (or the end, with none) to the waiting read, or to the next one.
    void deliver(std::optional<Datagrams> batch, std::optional<int> error = std::nullopt);
    size_t readsIssued() const;
    Datagrams written() const;
    bool waitForWritten(size_t count) const;

private:
    std::deque<std::pair<std::optional<Datagrams>, std::optional<int>>> ready;
    std::optional<ReadCompletion> reader;
    size_t reads = 0;
    Datagrams output;
};

class FakeTCPFlow final : public NEAppProxyTCPFlow, public FakeFlowRecord {
public:
    using ReadCompletion = std::function<void(std::optional<Bytes>, std::optional<int>)>;

    NWEndpoint remote = NWEndpoint::hostPort("192.0.2.53", 53);

    void open(Completion completion) override { completion(openError); }
    void closeReadWithError(std::optional<int> error) override;
    void closeWriteWithError(std::optional<int> error) override { noteClosed(false, error); }
    std::optional<NWInterface> networkInterface() const override { return interface; }
    std::string sourceAppSigningIdentifier() const override { return program; }
    void readData(ReadCompletion completion) override;
    void writeData(Bytes data, Completion completion) override;
    NWEndpoint remoteEndpoint() const override { return remote; }

    // Hands bytes (or the end, with none) to the waiting read, or to the next one.
    void deliver(std::optional<Bytes> data, std::optional<int> error = std::nullopt);
    size_t readsIssued() const;
    std::vector<Bytes> written() const;
    bool waitForWrites(size_t count) const;

private:
    std::deque<std::pair<std::optional<Bytes>, std::optional<int>>> ready;
    std::optional<ReadCompletion> reader;
    size_t reads = 0;
    std::vector<Bytes> output;
};

}  // namespace platform
