#include "Platform/ContentFilter/Netfilter/ConntrackReader.h"

// The C library's headers first: the kernel's then leave out what they define.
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
    static const Logger* const instance = new Logger("tech.tavrin.fenwarden", "conntrack");
    return *instance;
}

constexpr const char* accountingSwitch = "/proc/sys/net/netfilter/nf_conntrack_acct";
constexpr size_t receiveBuffer = 256 * 1024;
constexpr int eventsBuffer = 8 * 1024 * 1024;

int openConntrackSocket(std::initializer_list<int> groups) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    for (int group : groups) {
        if (setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

std::optional<std::string> readSwitch() {
    std::ifstream file(accountingSwitch);
    std::string value;
    if (!(file >> value)) return std::nullopt;
    return value;
}

bool writeSwitch(const std::string& value) {
    std::ofstream file(accountingSwitch);
    file << value << '\n';
    file.flush();
    return static_cast<bool>(file);
}

bool marked(const ConntrackMessages::Entry& entry) {
    return (entry.mark & NetfilterRules::reportMark) != 0;
}

}  // namespace

ConntrackReader::ConntrackReader(Deliver deliver) : deliver(std::move(deliver)), queue("netfilter-reports") {}

ConntrackReader::~ConntrackReader() {
    stop();
    queue.sync([] {});
}

bool ConntrackReader::start() {
    switchAccountingOn();
    eventsSocket = openConntrackSocket({NFNLGRP_CONNTRACK_UPDATE, NFNLGRP_CONNTRACK_DESTROY});
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int requests = openConntrackSocket({});
    if (eventsSocket < 0 || wakeFd < 0 || requests < 0) {
        log().error("conntrack cannot be read: %{public}s; flows get no statistics", std::strerror(errno));
        if (requests >= 0) close(requests);
        closeSockets();
        queue.sync([this] { running = true; });
        return false;
    }
    setsockopt(eventsSocket, SOL_SOCKET, SO_RCVBUFFORCE, &eventsBuffer, sizeof eventsBuffer);
    // The kernel always answers a request; this only bounds a fault.
    timeval limit{2, 0};
    setsockopt(requests, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    queue.sync([this, requests] {
        requestSocket = requests;
        running = true;
    });
    stopping = false;
    eventThread = std::thread([this] { readEvents(); });
    ticker.emplace(queue, [this] { everySecond(); });
    ticker->schedule(1, 1);
    return true;
}

void ConntrackReader::stop() {
    if (ticker) ticker->cancel();
    if (eventThread.joinable()) {
        stopping = true;
        uint64_t one = 1;
        (void)!write(wakeFd, &one, sizeof one);
        eventThread.join();
    }
    queue.sync([this] {
        if (!running) return;
        running = false;
        if (requestSocket >= 0) close(requestSocket);
        requestSocket = -1;
        restoreAccounting();
    });
    closeSockets();
}

void ConntrackReader::closeSockets() {
    for (int* fd : {&eventsSocket, &wakeFd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void ConntrackReader::switchAccountingOn() {
    auto before = readSwitch();
    if (!before) {
        log().error("%{public}s cannot be read: flows are reported without byte counts", accountingSwitch);
        return;
    }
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
    queue.async([this, made = std::move(made)] {
        for (const auto& report : made) send(reports.verdict(report));
    });
}

// --- The event thread.

void ConntrackReader::readEvents() {
    Bytes buffer(receiveBuffer);
    pollfd watched[2] = {{eventsSocket, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (!stopping) {
        if (poll(watched, 2, -1) < 0 && errno != EINTR) break;
        if (!(watched[0].revents & POLLIN)) continue;
        std::vector<ConntrackMessages::Entry> entries;
        while (true) {
            ssize_t count = recv(eventsSocket, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (count < 0 && errno == ENOBUFS) {
                // Events were lost: what they told is read again from a dump.
                queue.async([this] { dump(); });
                continue;
            }
            if (count <= 0) break;
            for (const auto& message : netlink::splitMessages(ByteSpan(buffer.data(), size_t(count))).messages) {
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
            uint32_t number = sequence++;
            auto found = request(ConntrackMessages::lookUp(entry.key, number), number);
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
}

void ConntrackReader::dump() {
    if (!running || requestSocket < 0) return;
    double askedAt = Clock::current().uptime();
    uint32_t number = sequence++;
    auto entries = request(ConntrackMessages::dumpMarked(NetfilterRules::reportMark, number), number);
    if (!entries) {
        log().error("conntrack did not answer a dump");
        return;
    }
    send(reports.dumped(*entries, askedAt));
}

std::optional<std::vector<ConntrackMessages::Entry>> ConntrackReader::request(const Bytes& message,
                                                                             uint32_t number) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(requestSocket, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(message.size())) {
        return std::nullopt;
    }
    std::vector<ConntrackMessages::Entry> entries;
    Bytes buffer(receiveBuffer);
    while (true) {
        ssize_t count = recv(requestSocket, buffer.data(), buffer.size(), 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return std::nullopt;
        for (const auto& each : netlink::splitMessages(ByteSpan(buffer.data(), size_t(count))).messages) {
            // Left over from a request that timed out.
            if (each.sequence != number) continue;
            if (each.type == NLMSG_DONE) return entries;
            if (auto error = netlink::errorOf(each)) {
                if (*error == 0) return entries;
                return std::nullopt;
            }
            if (auto entry = ConntrackMessages::readEntry(each)) entries.push_back(std::move(*entry));
        }
    }
}

void ConntrackReader::send(const std::vector<NEFilterReport>& made) {
    if (!running) return;
    for (const auto& report : made) deliver(report);
}

}  // namespace platform
