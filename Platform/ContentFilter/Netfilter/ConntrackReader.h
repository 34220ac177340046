#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ContentFilter/NEFilterReport.h"
#include "Platform/ContentFilter/Netfilter/ConntrackMessages.h"
#include "Platform/ContentFilter/Netfilter/FlowEngine.h"
#include "Platform/ContentFilter/Netfilter/FlowReports.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/DispatchTimer.h"
#include "Platform/Netlink/NetlinkSocket.h"

namespace platform {

// Follows the conntrack entries of the flows that asked for reports (the
// report bit of their mark) and hands their reports to `deliver`, on a
// serial queue of its own, one at a time. One thread reads conntrack's
// update and destroy events, listened to only while flows are followed; the
// queue keeps the `FlowReports`, asks for dumps and lookups on a socket of
// its own, and looks every second whether a dump is due. Lost events (the
// socket's buffer overflowed) are made good by a dump at once.
//
// Byte counts need the kernel's accounting: `start` switches it on in this
// network namespace when it was off, and `stop` switches it back.
class ConntrackReader {
public:
    using Deliver = std::function<void(const NEFilterReport&)>;

    explicit ConntrackReader(Deliver deliver);
    // Stops; the queue's work has ended when it returns.
    ~ConntrackReader();

    // Answers false (logged) when conntrack cannot be read; reports of
    // verdicts still go on then.
    bool start();
    // Ends the thread and the ticks; later reports are dropped.
    void stop();
    // Reports made at verdicts, from the packet thread.
    void take(std::vector<FlowEngine::Report> reports);

private:
    void readEvents();
    void onEvents(std::vector<ConntrackMessages::Entry> entries);
    void everySecond();
    // Joins or leaves conntrack's update and destroy groups.
    void listen(bool wanted);
    void dump();
    // Sends a request on the request socket and gathers the entries of its
    // answer; nothing when the kernel refused it or did not answer.
    std::optional<std::vector<ConntrackMessages::Entry>> request(Bytes message);
    void send(const std::vector<NEFilterReport>& reports);
    void switchAccountingOn();
    void restoreAccounting();
    void closeEvents();

    const Deliver deliver;
    DispatchQueue queue;
    std::optional<DispatchTimer> ticker;
    std::thread eventThread;
    std::atomic<bool> stopping{false};
    std::optional<netlink::NetlinkSocket> events;
    int wakeFd = -1;
    // The rest on the queue.
    std::optional<netlink::NetlinkSocket> requests;  // none while conntrack cannot be read
    bool running = false;                            // reports are delivered
    bool listening = false;                          // to conntrack's events
    FlowReports reports;
    std::optional<std::string> accountingBefore;  // what `start` changed
};

}  // namespace platform
