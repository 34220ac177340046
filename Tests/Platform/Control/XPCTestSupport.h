#pragma once

// A control service in a temporary folder for the connection and listener
// tests: an exported object whose methods the tests define, a delegate that
// keeps every connection it is offered, and raw sockets that speak frames.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "Platform/Control/XPCListener.h"
#include "Platform/Logging/LogCapture.h"

namespace xpctest {

// Events are awaited, never slept for; the bound only turns a hang into a
// failure.
constexpr auto hangGuard = std::chrono::seconds(20);

template <typename T>
bool arrives(std::future<T>& future) {
    return future.wait_for(hangGuard) == std::future_status::ready;
}

// Fulfils a promise once, from whichever thread comes first. Setting the
// value is the last touch of the signal: the waiter may end its life at once.
template <typename T>
class Signal {
public:
    void operator()(T value) {
        if (!fired.exchange(true)) promise.set_value(std::move(value));
    }
    std::future<T> future() { return promise.get_future(); }

private:
    std::promise<T> promise;
    std::atomic<bool> fired{false};
};

platform::XPCInterface testInterface();

class TestObject : public platform::XPCExportedObject {
public:
    using Handler = std::function<void(const platform::XPCValues&, platform::XPCReply)>;

    void on(const std::string& selector, Handler handler);
    void invoke(const std::string& selector, const platform::XPCValues& arguments, platform::XPCReply reply) override;
    int invocations() const { return calls; }

private:
    std::mutex mutex;
    std::map<std::string, Handler> handlers;
    std::atomic<int> calls{0};
};

class TestDelegate : public platform::XPCListenerDelegate {
public:
    explicit TestDelegate(std::shared_ptr<TestObject> object) : object(std::move(object)) {}

    bool shouldAcceptNewConnection(platform::XPCListener& listener,
                                   const std::shared_ptr<platform::XPCConnection>& connection) override;
    int offered() const { return offers; }
    // The next connection the delegate accepts.
    std::future<std::shared_ptr<platform::XPCConnection>> nextConnection();

private:
    std::shared_ptr<TestObject> object;
    std::atomic<int> offers{0};
    std::mutex mutex;
    std::vector<std::promise<std::shared_ptr<platform::XPCConnection>>> waiting;
};

class XPCServiceTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A resumed listener at the service's socket with `requirement` when given.
    std::shared_ptr<platform::XPCListener> listen(std::optional<std::string> requirement = std::nullopt,
                                                  platform::XPCIdentityLookup lookup = nullptr);
    std::shared_ptr<platform::XPCConnection> client();
    // A round trip of "count:reply:" on a fresh client: true when it got its
    // reply.
    bool clientWorks();

    // The group admitted besides root by the listeners `listen` makes: this
    // process's own, so that its clients are admitted whatever user runs the
    // tests and whatever groups the machine has.
    std::optional<gid_t> controlGroup = ::getegid();

    // Refusals and protocol faults are logged; the tests expect them.
    platform::LogCapture logs;
    std::filesystem::path folder;
    std::filesystem::path socketPath;
    std::shared_ptr<TestObject> object = std::make_shared<TestObject>();
    std::shared_ptr<TestDelegate> delegate = std::make_shared<TestDelegate>(object);
    std::vector<std::shared_ptr<platform::XPCListener>> listeners;
    std::vector<std::shared_ptr<platform::XPCConnection>> clients;
};

// A socket that writes raw bytes, for peers that break the protocol.
class RawPeer {
public:
    explicit RawPeer(const std::filesystem::path& socketPath);
    ~RawPeer();

    bool connected() const { return fd >= 0; }
    void write(const platform::Bytes& bytes);
    // The next whole frame from the server; empty when it closed first.
    std::optional<platform::Bytes> readFrame();
    // Waits until the server closes the connection; false when it stays open.
    bool closedByServer();
    // The same, reading nothing the server sent.
    bool hungUpWithoutReading();

private:
    int fd = -1;
};

platform::Bytes requestFrame(const std::string& json);

// Returns once the control layer's I/O thread has gone round `turns` times,
// so what it was ready to handle before the call has been handled.
void loopTurns(int turns);

}  // namespace xpctest
