/*
 * Follows marked connections in conntrack and delivers traffic reports about them. `take` brings
 * in the engine's verdicts; from then on an event thread reads kernel events while a ticker sets
 * off dumps, and both feed `reports`, whose results leave through `send`. The queue owns
 * `reports`, `requests`, `running` and `listening`, so other threads hand their work to it. Events
 * and requests use separate sockets, which keeps event reading from waiting on an exchange.
 * `start` comes first, and `stop` ends the thread before the descriptors close.
 */
#include "Platform/ContentFilter/Netfilter/ConntrackReader.h"

// The C library's headers first: the kernel's then leave out what they define.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "Platform/ContentFilter/Netfilter/NetfilterRules.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Netlink/NetlinkMessages.h"
#include "Platform/Time/Clock.h"

namespace platform {

namespace {

const Logger& log() {
    // Never destroyed, so logging still works while other static objects are torn down at exit.
    static const Logger* const instance = new Logger("tech.tavrin.fenwarden", "conntrack");
    return *instance;
}

constexpr const char* accountingSwitch = "/proc/sys/net/netfilter/nf_conntrack_acct";
constexpr size_t receiveBuffer = 256 * 1024;
constexpr int eventsBuffer = 8 * 1024 * 1024;

// The group for new connections is not joined: following starts from a verdict in `take`, not from
// a creation event.
constexpr unsigned eventGroups[] = {NFNLGRP_CONNTRACK_UPDATE, NFNLGRP_CONNTRACK_DESTROY};

// A netfilter socket; events ones are read without waiting.
std::optional<netlink::NetlinkSocket> openConntrack(bool forEvents) {
    auto opened = netlink::NetlinkSocket::open(NETLINK_NETFILTER);
    if (!opened || !forEvents) return opened;
    // `readEvents` drains the socket until a receive would block; on a blocking socket that loop
    // would hang and miss the wake-up.
    fcntl(opened->descriptor(), F_SETFL, O_NONBLOCK);
    // The forced variant may exceed the system's receive buffer limit, given the privilege for it.
    // A failure is ignored and leaves the smaller buffer, which overflows sooner under a burst.
    setsockopt(opened->descriptor(), SOL_SOCKET, SO_RCVBUFFORCE, &eventsBuffer, sizeof eventsBuffer);
    return opened;
}

std::optional<std::string> readSwitch() {
    std::ifstream file(accountingSwitch);
    std::string value;
    // Extraction stops at white space, so the file's "0" and newline compare equal to "0".
    if (!(file >> value)) return std::nullopt;
    return value;
}

bool writeSwitch(const std::string& value) {
    std::ofstream file(accountingSwitch);
    file << value << '\n';
    // Flushing brings a refused write to light before the stream state is read; a failed open
    // shows in the same result.
    file.flush();
    return static_cast<bool>(file);
}

// Runs on the event thread, so events of unmarked connections never reach the queue.
bool marked(const ConntrackMessages::Entry& entry) {
    return (entry.mark & NetfilterRules::reportMark) != 0;
}

}  // namespace

ConntrackReader::ConntrackReader(Deliver deliver) : deliver(std::move(deliver)), queue("netfilter-reports") {}

ConntrackReader::~ConntrackReader() {
    stop();
    // Waits for blocks queued behind the stop, such as that of a late `take`: they use `this` and
    // must finish before the members go.
    queue.sync([] {});
}

bool ConntrackReader::start() {
    switchAccountingOn();
    events = openConntrack(true);
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto opened = openConntrack(false);
    if (!events || wakeFd < 0 || !opened) {
        log().error("conntrack cannot be read: %{public}s; flows get no statistics", std::strerror(errno));
        closeEvents();
        // Set even on failure: verdict reports from `take` still go out, and `stop` passes its
        // `running` check and puts the accounting switch back.
        queue.sync([this] { running = true; });
        return false;
    }
    // The kernel always answers a request; this only bounds a fault.
    opened->setReceiveTimeout(2);
    // `sync` waits for the block, so capturing the local `opened` by reference is sound.
    queue.sync([this, &opened] {
        requests = std::move(opened);
        running = true;
    });
    // Cleared before the thread exists, or after an earlier stop its loop would end at once.
    stopping = false;
    eventThread = std::thread([this] { readEvents(); });
    ticker.emplace(queue, [this] { everySecond(); });
    ticker->schedule(1, 1);
    return true;
}

void ConntrackReader::stop() {
    if (ticker) ticker->cancel();
    if (eventThread.joinable()) {
        // The flag goes up before the write, so the thread woken from its endless `poll` finds it
        // set. The eventfd is never read and stays readable until closed.
        stopping = true;
        uint64_t one = 1;
        (void)!write(wakeFd, &one, sizeof one);
        eventThread.join();
    }
    queue.sync([this] {
        // Makes a second `stop` harmless; the steps around this block also do nothing when
        // repeated.
        if (!running) return;
        running = false;
        requests.reset();
        restoreAccounting();
    });
    // Comes after the join, because the thread polls both descriptors, and after `running` is
    // cleared, because `listen` uses the events socket while it is set.
    closeEvents();
}

void ConntrackReader::closeEvents() {
    events.reset();
    if (wakeFd >= 0) close(wakeFd);
    wakeFd = -1;
}

void ConntrackReader::switchAccountingOn() {
    auto before = readSwitch();
    if (!before) {
        log().error("%{public}s cannot be read: flows are reported without byte counts", accountingSwitch);
        return;
    }
    // Only a switch found at "0" is changed and remembered. If it was already "1",
    // `accountingBefore` stays empty and a stop leaves the setting alone.
    if (*before != "0") return;
    if (!writeSwitch("1")) {
        log().error("%{public}s cannot be set: flows are reported without byte counts", accountingSwitch);
        return;
    }
    accountingBefore = before;
}

void ConntrackReader::restoreAccounting() {
    if (!accountingBefore) return;
    if (!writeSwitch(*accountingBefore)) log().error("%{public}s could not be put back", accountingSwitch);
    accountingBefore.reset();
}

void ConntrackReader::take(std::vector<FlowEngine::Report> made) {
    if (made.empty()) return;
    // Hops to the queue, since `take` may be called from another thread than the one using
    // `reports`. Listening begins once at least one flow is followed.
    queue.async([this, made = std::move(made)] {
        for (const auto& report : made) send(reports.verdict(report));
        if (reports.followedCount() > 0) listen(true);
    });
}

// On the queue. The kernel makes every connection's events, on the
// connection's own path, only while someone listens: the groups are joined
// while flows are followed, and left at most once a second. An end told
// before they were joined is found by the next resync dump.
void ConntrackReader::listen(bool wanted) {
    // The events socket closes once a stop has ended `running`.
    if (!running || wanted == listening || !events) return;
    for (unsigned group : eventGroups) {
        if (!(wanted ? events->join(group) : events->leave(group))) {
            log().error("conntrack events cannot be followed: %{public}s", std::strerror(errno));
        }
    }
    listening = wanted;
}

// --- The event thread.

void ConntrackReader::readEvents() {
    Bytes buffer(receiveBuffer);
    pollfd watched[2] = {{events->descriptor(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (!stopping) {
        // Waits without a timeout; an interrupted wait goes round again, any other failure ends
        // the thread.
        if (poll(watched, 2, -1) < 0 && errno != EINTR) break;
        if (!(watched[0].revents & POLLIN)) continue;
        std::vector<ConntrackMessages::Entry> entries;
        // Empties the socket before handing over, so a burst reaches the queue as one batch.
        while (true) {
            auto received = events->receive(buffer);
            if (received.error == ENOBUFS) {
                // Events were lost: what they told is read again from a dump.
                queue.async([this] { dump(); });
                continue;
            }
            if (received.error != 0 || received.length == 0) break;
            for (const auto& message : netlink::splitMessages(ByteSpan(buffer.data(), received.length)).messages) {
                auto entry = ConntrackMessages::readEntry(message);
                if (entry && marked(*entry)) entries.push_back(std::move(*entry));
            }
        }
        if (!entries.empty()) queue.async([this, entries = std::move(entries)] { onEvents(entries); });
    }
}

// --- On the queue.

void ConntrackReader::onEvents(std::vector<ConntrackMessages::Entry> entries) {
    if (!running) return;
    for (auto& entry : entries) {
        // A TCP close is told by an update, which carries no counts: the
        // entry itself still has them.
        if (FlowReports::closes(entry) && !entry.outboundBytes) {
            auto found = request(ConntrackMessages::lookUp(entry.key));
            // By now the same addresses and ports may belong to a newer connection. Comparing ids
            // keeps its counts from being credited to the one that closed.
            if (found && found->size() == 1 && found->front().id == entry.id) {
                entry.outboundBytes = found->front().outboundBytes;
                entry.inboundBytes = found->front().inboundBytes;
            }
        }
        send(reports.event(entry));
    }
}

void ConntrackReader::everySecond() {
    if (running && reports.dumpDue()) dump();
    // Checked after the dump, which may have ended the last followed flow.
    if (reports.followedCount() == 0) listen(false);
}

void ConntrackReader::dump() {
    if (!running || !requests) return;
    // Taken before the request, so the time is never later than the moment the kernel listed an
    // entry.
    double askedAt = Clock::current().uptime();
    auto entries = request(ConntrackMessages::dumpMarked(NetfilterRules::reportMark));
    if (!entries) {
        log().error("conntrack did not answer a dump");
        return;
    }
    send(reports.dumped(*entries, askedAt));
}

// Nothing means the exchange failed; an empty list means it succeeded without a readable entry.
// Entries gathered before an error are discarded, so a partial dump never passes for a full one.
std::optional<std::vector<ConntrackMessages::Entry>> ConntrackReader::request(Bytes message) {
    if (!requests) return std::nullopt;
    std::vector<ConntrackMessages::Entry> entries;
    int error = requests->exchange(std::move(message), [&](const netlink::Message& answer) {
        if (auto entry = ConntrackMessages::readEntry(answer)) entries.push_back(std::move(*entry));
    });
    if (error != 0) return std::nullopt;
    return entries;
}

void ConntrackReader::send(const std::vector<NEFilterReport>& made) {
    // Nothing is delivered once a stop has cleared `running`, even from blocks already queued.
    // `deliver` runs on the queue, so a slow one delays events and dumps.
    if (!running) return;
    for (const auto& report : made) deliver(report);
}

}  // namespace platform
