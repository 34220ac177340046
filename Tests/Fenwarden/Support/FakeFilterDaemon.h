#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Control/XPCConnection.h"
#include "Platform/Control/XPCListener.h"
#include "Platform/Identity/CodeIdentity.h"

namespace testsupport {

// The daemon's control service in the test process: a listener on a socket
// in a temporary folder, exporting the daemon's protocol. It answers each
// call with its scripted reply (by default YES, or empty data), logs the
// calls, and can stop answering.
//
//     FakeFilterDaemon daemon;
//     daemon.script("statusWithReply:", {platform::asBytes(statusJSON)});
//     auto connection = daemon.connection();   // for FilterController's connector
//     daemon.waitForCalls(1);
class FakeFilterDaemon {
public:
    using Call = std::pair<std::string, platform::XPCValues>;

    FakeFilterDaemon();
    ~FakeFilterDaemon();
    FakeFilterDaemon(const FakeFilterDaemon&) = delete;
    FakeFilterDaemon& operator=(const FakeFilterDaemon&) = delete;

    // A client connection to it, configured as the application's (the
    // daemon's interface and peer requirement), whose peer is identified as
    // `identity`; not resumed.
    std::shared_ptr<platform::XPCConnection> connection(std::optional<platform::CodeIdentity> identity = installed());
    // The identity of the installed daemon, which meets the peer requirement.
    static platform::CodeIdentity installed();

    void script(const std::string& selector, platform::XPCValues reply);
    // Off: calls are logged and never answered.
    void setAnswering(bool answering);
    // Answers the calls held while not answering, oldest first, with `reply`.
    void answerHeld(const platform::XPCValues& reply);
    // Closes every connection from the server's side.
    void dropConnections();

    std::vector<Call> calls() const;
    // Waits (without sleeping, at most 20 s) until `count` calls arrived.
    bool waitForCalls(size_t count) const;

private:
    class Service;
    std::filesystem::path folder;
    std::shared_ptr<Service> service;
    std::shared_ptr<platform::XPCListener> listener;
};

}  // namespace testsupport
