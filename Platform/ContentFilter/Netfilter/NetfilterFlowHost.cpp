/*
 * Carries packets from two netfilter queues through a `FlowEngine` to the filter provider, and the
 * verdicts back to the kernel. The engine lives on the packet thread in `run`; other threads reach
 * it by posting a command, which wakes that thread through an eventfd. A question is answered on
 * the packet thread if the provider can do so at once, otherwise on a global queue that posts the
 * answer back. Rule changes run on a serial queue of their own, and the engine is told it is ready
 * once the kernel has taken the rules. `enable` builds these parts up, and `disable` takes them
 * down in an order that lets waiting packets out first.
 */
#include "Platform/ContentFilter/Netfilter/NetfilterFlowHost.h"

// The C library's headers first: the kernel's then leave out what they define.
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>

#include "Platform/ContentFilter/Netfilter/NetfilterMessages.h"
#include "Platform/ContentFilter/Netfilter/VerdictSender.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Time/Clock.h"

namespace platform {

namespace {

// Never deleted, so a thread that still logs while statics are destroyed at exit finds it alive.
const Logger& log() {
    static const Logger* const instance = new Logger("tech.tavrin.fenwarden", "netfilter");
    return *instance;
}

// A packet message: up to 65535 bytes of the packet and what the kernel says of it.
constexpr size_t messageRoom = 68 * 1024;
// With 68 KiB for each datagram, a batch takes 16 * 68 = 1088 KiB, allocated once for the packet
// thread's life.
constexpr size_t batchSize = 16;
// A soft limit: it is checked after a verdict was added, so the buffer can end slightly above it.
constexpr size_t verdictsFlushed = 32 * 1024;
// The events are never parsed, only their arrival counts, so one cut off at this size loses
// nothing.
constexpr size_t eventsRoom = 64 * 1024;
constexpr double tickInterval = 0.25;
// Ticks come every 0.25 s as commands and renew the packet thread's time stamp, so 10 s without
// one means about 40 ticks went unhandled.
constexpr double healthyWithin = 10;

// `nl_pid` stays 0, which lets the kernel choose a port of its own for each socket; this process
// opens two.
int openNetlink() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits for the kernel's answer to a request sent with an acknowledgement asked.
int acknowledgement(int fd) {
    Bytes buffer(8192);
    ssize_t count = recv(fd, buffer.data(), buffer.size(), 0);
    if (count < 0) return errno;
    for (auto message : NetfilterMessages::split(ByteSpan(buffer.data(), static_cast<size_t>(count)))) {
        nlmsghdr header;
        std::memcpy(&header, message.data(), sizeof header);
        // An acknowledgement is an `NLMSG_ERROR` message too, with error 0. The kernel sends errno
        // values negated, so -EAGAIN comes back from here as EAGAIN and success as 0.
        if (header.nlmsg_type != NLMSG_ERROR || message.size() < sizeof header + sizeof(int)) continue;
        int error;
        std::memcpy(&error, message.data() + sizeof header, sizeof error);
        return -error;
    }
    return EPROTO;
}

}  // namespace

std::shared_ptr<NetfilterFlowHost> NetfilterFlowHost::make(Configuration configuration) {
    return std::shared_ptr<NetfilterFlowHost>(new NetfilterFlowHost(std::move(configuration)));
}

NetfilterFlowHost::NetfilterFlowHost(Configuration configuration)
    : configuration(std::move(configuration)), rulesQueue("netfilter-rules") {}

NetfilterFlowHost::~NetfilterFlowHost() {
    // The timers stop first, then the thread is joined, since it uses this object through a plain
    // `this`, and only then are the descriptors it polls closed.
    if (ticker) ticker->cancel();
    if (secondTimer) secondTimer->cancel();
    endPacketThread();
    closeQueues();
}

// --- The filter's life.

std::shared_ptr<NEFilterDataProvider> NetfilterFlowHost::enable(const ProviderMaker& makeProvider,
                                                                NEFilterErrorHandler started) {
    auto refuse = [&started](const char* reason) -> std::shared_ptr<NEFilterDataProvider> {
        log().error("the filter did not start: %{public}s", reason);
        if (started) started(NEFilterError{reason});
        return nullptr;
    };
    if (packetThread.joinable()) return refuse("the flow host runs already");
    if (!openQueues()) {
        closeQueues();
        return refuse("the netfilter queues cannot be opened");
    }
    stopping = false;
    passAll = false;
    // Stamped before the thread exists, or `healthy` could judge the new thread by the stamp of an
    // earlier run until its first command.
    packetThreadRan = Clock::current().uptimeNanoseconds();
    auto made = makeProvider();
    made->attachHost(weak_from_this());
    {
        std::lock_guard guard(lock);
        // In place before the packet thread starts: a question that finds no provider is answered
        // with an allow.
        provider = made;
    }
    // The reader and the timers hold the host weakly, so that they, being its members, do not keep
    // it alive for ever.
    auto weak = weak_from_this();
    reader = std::make_unique<ConntrackReader>([weak](const NEFilterReport& report) {
        auto self = weak.lock();
        if (auto receiving = self ? self->currentProvider() : nullptr) receiving->handle(report);
    });
    reader->start();
    // Started after `reader` is set, because the packet thread uses that pointer without a lock.
    packetThread = std::thread([this] { run(); });
    ticker.emplace(DispatchQueue::global(), [weak] {
        if (auto self = weak.lock()) self->post([](FlowEngine& engine) { return engine.tick(); });
    });
    ticker->schedule(tickInterval, tickInterval);
    // Fires on the rules queue, which makes `settingsInForce` and `failingClosed` the business of
    // one serial queue, with no lock.
    secondTimer.emplace(rulesQueue, [weak] {
        if (auto self = weak.lock()) self->everySecond();
    });
    secondTimer->schedule(1, 1);
    made->startFilter([started = std::move(started)](std::optional<NEFilterError> error) {
        if (error) log().error("the filter did not start: %{public}s", error->localizedDescription);
        if (started) started(std::move(error));
    });
    return made;
}

// On failure it may leave some descriptors open; `enable` calls `closeQueues` for both outcomes of
// that.
bool NetfilterFlowHost::openQueues() {
    queueSocket = openNetlink();
    eventsSocket = openNetlink();
    {
        std::lock_guard guard(lock);
        // `post` reads `wakeFd` under this lock. Being non-blocking, the descriptor cannot stall a
        // writer that holds the lock.
        wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    if (queueSocket < 0 || eventsSocket < 0 || wakeFd < 0) {
        log().error("netfilter queue: no netlink socket: %{public}s", std::strerror(errno));
        return false;
    }
    int size = 8 * 1024 * 1024;
    // The forced variant may go beyond the system's receive buffer limit, given the privilege. The
    // result is ignored: with a smaller buffer the queue still works, but bursts overrun it
    // sooner.
    setsockopt(queueSocket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    int on = 1;
    // After an overrun, reads of this socket go on instead of failing with ENOBUFS.
    setsockopt(queueSocket, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
    // Changes to nftables rules are announced to this group, this host's own changes included.
    int group = NFNLGRP_NFTABLES;
    setsockopt(eventsSocket, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
    // With `failOpen` the kernel accepts packets that find the queue full, instead of dropping
    // them.
    NetfilterMessages::Binding binding{.failOpen = !configuration.failsClosed(), .conntrack = true};
    for (uint16_t queue : {configuration.outboundQueue, configuration.inboundQueue}) {
        int error = bind(queue, binding);
        // The kernel loads conntrack's netlink on the first refusal.
        if (error == EAGAIN) error = bind(queue, binding);
        if (error == EOPNOTSUPP && binding.conntrack) {
            log().log("netfilter queue: verdicts cannot set the connection mark; the rules copy it");
            // The binding is shared by both rounds of the loop: once the outbound queue was
            // refused the connection mark, the inbound one is bound without it from the start.
            binding.conntrack = false;
            error = bind(queue, binding);
        }
        if (error != 0) {
            log().error("netfilter queue %ld: cannot bind: %{public}s", long{queue}, std::strerror(error));
            return false;
        }
    }
    markConnections = binding.conntrack;
    return true;
}

// Sends the request and waits for its acknowledgement. The result is 0 or an errno value, which
// the caller compares with EAGAIN and EOPNOTSUPP.
int NetfilterFlowHost::bind(uint16_t queue, NetfilterMessages::Binding binding) {
    return VerdictSender::toKernel(queueSocket, NetfilterMessages::bindQueue(queue, binding, sequence++))
               ? acknowledgement(queueSocket)
               : errno;
}

// Can be called again at no harm, since closed descriptors become -1. Clearing `commands` drops
// what was posted after the packet thread's last round, and from then on `post` refuses more.
void NetfilterFlowHost::closeQueues() {
    std::lock_guard guard(lock);
    for (int* fd : {&queueSocket, &eventsSocket, &wakeFd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    commands.clear();
}

// True only if the provider had called its stop completion by the time this returns; false also
// when no provider was in place.
bool NetfilterFlowHost::disable(NEProviderStopReason reason) {
    auto stopped = currentProvider();
    if (!stopped) return false;
    // Queued traffic passes from now on; held packets go on.
    passAll = true;
    post([](FlowEngine& engine) { return engine.stop(); });
    // No report reaches a provider that stops.
    if (reader) reader->stop();
    // Shared with the completion handler, which may run long after this method has returned.
    auto completed = std::make_shared<std::atomic<bool>>(false);
    stopped->stopFilter(reason, [completed] { completed->store(true); });
    if (ticker) ticker->cancel();
    if (secondTimer) secondTimer->cancel();
    // Waits for an apply or a timer round in progress. With `settingsInForce` empty, a later
    // `everySecond` returns early and does not put the removed rules back.
    rulesQueue.sync([this] {
        settingsInForce.reset();
        failingClosed.reset();
        NetfilterRules::removeAll();
    });
    {
        std::lock_guard guard(lock);
        provider.reset();
    }
    // Ends after the packets that reached the queue before the rules went.
    endPacketThread();
    // Only after the join, as the packet thread hands its last reports to `reader`.
    reader.reset();
    // Last of all: the kernel drops packets still in a queue when it is unbound, so the thread
    // must have emptied it before.
    for (uint16_t queue : {configuration.outboundQueue, configuration.inboundQueue}) {
        VerdictSender::toKernel(queueSocket, NetfilterMessages::unbindQueue(queue, sequence++));
    }
    closeQueues();
    return completed->load();
}

void NetfilterFlowHost::endPacketThread() {
    if (!packetThread.joinable()) return;
    // Set before the wake-up, so the loop sees it when `poll` returns. `wakeFd` needs no lock
    // here: it is closed only after the join.
    stopping = true;
    uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
    packetThread.join();
}

bool NetfilterFlowHost::healthy() const {
    // With no packet thread, nothing can be stuck.
    if (!packetThread.joinable()) return true;
    return Clock::current().uptimeNanoseconds() - packetThreadRan <= Clock::toNanoseconds(healthyWithin);
}

std::shared_ptr<NEFilterDataProvider> NetfilterFlowHost::currentProvider() const {
    // The caller gets a share of the provider, which keeps it alive through a callback even if
    // `disable` lets go of it meanwhile.
    std::lock_guard guard(lock);
    return provider;
}

// --- FlowHost.

void NetfilterFlowHost::resumeFlow(const std::shared_ptr<NEFilterFlow>& flow, const NEFilterResumeVerdict& verdict) {
    post([flow, verdict](FlowEngine& engine) { return engine.resume(flow, verdict); });
}

void NetfilterFlowHost::apply(const NEFilterSettings& settings, NEFilterErrorHandler completionHandler) {
    rulesQueue.async([weak = weak_from_this(), settings, completionHandler = std::move(completionHandler)] {
        auto self = weak.lock();
        if (!self) {
            completionHandler(NEFilterError{"the flow host is gone"});
            return;
        }
        bool applied = NetfilterRules::apply(settings, self->optionsNow());
        // A refusal leaves `settingsInForce` as it was, so `everySecond` goes on looking after the
        // earlier settings, and the engine is not told that rules are in force.
        if (applied) {
            self->settingsInForce = settings;
            self->post([](FlowEngine& engine) { return engine.ready(); });
        }
        completionHandler(applied ? std::nullopt
                                  : std::optional<NEFilterError>(NEFilterError{"the kernel refused the filter rules"}));
    });
}

// On the rules queue.
NetfilterRules::Options NetfilterFlowHost::optionsNow() {
    bool closed = configuration.failsClosed();
    // `failingClosed` is optional and starts empty. Empty differs from false as well as from true,
    // so the first call passes the policy on, whatever it is; later calls do so only on a change.
    if (failingClosed != closed) {
        failingClosed = closed;
        post([closed](FlowEngine& engine) {
            engine.setFailsClosed(closed);
            return FlowEngine::Actions{};
        });
        // The kernel's behaviour on a full queue follows the same policy as the engine, so both
        // are told together.
        for (uint16_t queue : {configuration.outboundQueue, configuration.inboundQueue}) {
            VerdictSender::toKernel(queueSocket,
                         NetfilterMessages::changeBinding(queue, {!closed, markConnections}, sequence++));
        }
    }
    return {configuration.outboundQueue, configuration.inboundQueue, !closed};
}

// On the rules queue: follows the fail policy and repairs rules someone else removed.
void NetfilterFlowHost::everySecond() {
    if (!settingsInForce) return;
    // Compared before `optionsNow` runs, because that call brings `failingClosed` up to date and
    // would hide the change.
    bool policyChanged = failingClosed != configuration.failsClosed();
    // Cleared before the rules are looked at: a change that comes during the check sets it again
    // for the next round. This host's own apply sets it too, and is then settled by `installed`
    // being true.
    bool touched = rulesTouched.exchange(false);
    if (!policyChanged && !(touched && !NetfilterRules::installed())) return;
    if (!NetfilterRules::apply(*settingsInForce, optionsNow())) {
        log().error("system rules could not be restored");
    } else if (!policyChanged) {
        log().log("system rules were removed by another program: restored");
    }
}

// --- The packet thread.

void NetfilterFlowHost::post(Command command) {
    // Under the lock: the wake-up descriptor closes when the host stops.
    std::lock_guard guard(lock);
    // Without a descriptor no thread would run the command, so it is dropped.
    if (wakeFd < 0) return;
    commands.push_back(std::move(command));
    uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
}

// Wires up the buffers once for `recvmmsg`. The headers point into `vectors` and those into
// `room`, so neither may be reallocated later. With 69632 bytes for each datagram, the one at
// index 2 starts at 139264.
NetfilterFlowHost::Batch::Batch()
    : room(new uint8_t[batchSize * messageRoom]), vectors(batchSize), headers(batchSize) {
    for (size_t index = 0; index < batchSize; ++index) {
        vectors[index] = {datagram(index), messageRoom};
        headers[index].msg_hdr.msg_iov = &vectors[index];
        headers[index].msg_hdr.msg_iovlen = 1;
    }
}

uint8_t* NetfilterFlowHost::Batch::datagram(size_t index) const {
    return room.get() + index * messageRoom;
}

void NetfilterFlowHost::run() {
    FlowEngine engine;
    engine.setFailsClosed(configuration.failsClosed());
    Batch batch;
    Bytes events(eventsRoom);
    // A local of this thread, reached through `sender` by the methods it calls; the pointer is
    // cleared again before the local goes.
    VerdictSender verdictSender(queueSocket);
    sender = &verdictSender;
    pollfd watched[3] = {{queueSocket, POLLIN, 0}, {wakeFd, POLLIN, 0}, {eventsSocket, POLLIN, 0}};
    while (!stopping) {
        // Something came while the last round ran: verdicts go to the
        // sender, and the next packets are read meanwhile.
        int ready = poll(watched, 3, 0);
        const bool busy = ready > 0;
        // Sleeps only when the first, non-waiting poll found nothing. `busy` keeps which of the
        // two it was, for the choice of how verdicts are sent.
        if (ready == 0) ready = poll(watched, 3, -1);
        if (ready < 0 && errno != EINTR) break;
        if (watched[1].revents & POLLIN) {
            // One read resets the counter, however many posts raised it. It comes before the
            // commands are taken, so a post in between wakes the poll again; in the other order
            // its wake-up could be eaten and the command left lying.
            uint64_t count;
            (void)!read(wakeFd, &count, sizeof count);
            runCommands(engine);
        }
        if (watched[2].revents & POLLIN) {
            while (recv(eventsSocket, events.data(), events.size(), MSG_DONTWAIT) > 0) {
            }
            // Only noted here: checking and restoring rules would hold up packets, so
            // `everySecond` does it on the rules queue.
            rulesTouched = true;
        }
        if (watched[0].revents & POLLIN) readPackets(engine, batch);
        sendVerdicts(busy);
        handOverReports();
    }
    // What was posted or queued before the stop still gets its answer.
    runCommands(engine);
    readPackets(engine, batch);
    sendVerdicts(false);
    handOverReports();
    sender = nullptr;
}

// After the verdicts: waking the reader's thread delays no packet.
void NetfilterFlowHost::handOverReports() {
    if (reports.empty()) return;
    if (reader) reader->take(std::move(reports));
    // A moved-from vector has no certain content, and without a reader the reports end here.
    reports.clear();
}

void NetfilterFlowHost::runCommands(FlowEngine& engine) {
    // Stamped here and not for packets: the ticks arrive as commands even when there is no
    // traffic.
    packetThreadRan = Clock::current().uptimeNanoseconds();
    std::deque<Command> due;
    {
        std::lock_guard guard(lock);
        // The commands run after the lock is released, since handling their actions can lead to
        // `currentProvider`, which takes the same lock. What is posted meanwhile waits for the
        // next round.
        due.swap(commands);
    }
    for (auto& command : due) handle(command(engine), engine);
}

// Reads what the queue holds, a batch of datagrams at a time; the verdicts
// of each batch go to the kernel together, while more is read. A batch that
// did not fill its room emptied the queue: what comes later wakes the poll.
void NetfilterFlowHost::readPackets(FlowEngine& engine, Batch& batch) {
    // Starts as if a full batch had been read, to enter the loop. After 16 datagrams it reads
    // again, after 5 it stops.
    int count = batchSize;
    while (count == int(batchSize)) {
        count = recvmmsg(queueSocket, batch.headers.data(), batchSize, MSG_DONTWAIT, nullptr);
        if (count <= 0) return;
        // Sends what the batch before left, so those packets do not wait until this batch has been
        // worked through.
        sendVerdicts(true);
        for (int index = 0; index < count; ++index) {
            const auto length = static_cast<size_t>(batch.headers[index].msg_len);
            for (auto message : NetfilterMessages::split(ByteSpan(batch.datagram(index), length))) {
                readPacket(message, engine);
            }
        }
    }
}

void NetfilterFlowHost::readPacket(ByteSpan message, FlowEngine& engine) {
    auto queued = NetfilterMessages::readPacket(message);
    if (!queued) return;
    // Once `passAll` is set, packets skip the engine, so no new flow or question arises from them
    // during a stop.
    auto packet = passAll ? std::nullopt : NetfilterMessages::readHeaders(*queued);
    if (!packet) {
        // Nothing a flow could be made of: it goes on as it is.
        addVerdict(queued->queue, {queued->id, FlowEngine::PacketVerdict::Kind::accept});
        return;
    }
    handle(engine.packet(std::move(*packet)), engine);
}

// Verdicts go first, so that no decided packet waits for a provider callback. `askProvider` may
// answer at once and come back in here with further actions; `actions` is passed by value, so each
// level works on lists of its own.
void NetfilterFlowHost::handle(FlowEngine::Actions actions, FlowEngine& engine) {
    for (const auto& verdict : actions.verdicts) {
        addVerdict(verdict.outbound ? configuration.outboundQueue : configuration.inboundQueue, verdict);
    }
    for (auto& question : actions.questions) askProvider(std::move(question), engine);
    for (const auto& line : actions.logLines) log().log("%{public}s", line);
    // Only gathered here; `run` hands them over once the round's verdicts are sent.
    for (auto& report : actions.reports) reports.push_back(std::move(report));
    // The allocator keeps what a burst of flows freed, scattered among what
    // lives on, unless asked to give it back.
    if (actions.shrank) malloc_trim(0);
}

void NetfilterFlowHost::addVerdict(uint16_t queue, const FlowEngine::PacketVerdict& verdict) {
    NetfilterMessages::addVerdict(verdicts, queue, verdict, markConnections);
    if (verdicts.size() >= verdictsFlushed) sendVerdicts(true);
}

void NetfilterFlowHost::sendVerdicts(bool more) {
    // `sender` is set only while `run` is active, so this belongs to the packet thread.
    sender->send(verdicts, more);
}

// True when the question has been answered and its actions handled. False sends it to a worker,
// with `ownerKnown` telling whether the owner's lookup is already done.
bool NetfilterFlowHost::decideAtOnce(FlowEngine::Question& question, bool& ownerKnown, FlowEngine& engine) {
    using Kind = FlowEngine::Question::Kind;
    auto deciding = currentProvider();
    if (!deciding) return false;
    switch (question.kind) {
        case Kind::newFlow: return decideNewFlowAtOnce(*deciding, question, ownerKnown, engine);
        case Kind::outboundData:
            return answerAtOnce(
                deciding->handleOutboundDataAtOnce(question.flow, question.offset, question.bytes), question, engine);
        case Kind::inboundData:
            return answerAtOnce(
                deciding->handleInboundDataAtOnce(question.flow, question.offset, question.bytes), question, engine);
        case Kind::outboundComplete: return false;
    }
    return false;
}

bool NetfilterFlowHost::decideNewFlowAtOnce(NEFilterDataProvider& deciding, FlowEngine::Question& question,
                                            bool& ownerKnown, FlowEngine& engine) {
    if (const auto& owners = configuration.owners) {
        auto owner = owners->tokenAtOnce(question.ends, question.uid);
        // Finding the owner would take longer than this thread may wait. `ownerKnown` stays false,
        // so the worker does the full lookup.
        if (!owner.settled) return false;
        if (owner.token) question.flow->setSourceProcessAuditToken(std::move(*owner.token));
    }
    // Also set when the lookup settled on no token, which spares the worker from searching again.
    ownerKnown = true;
    return answerAtOnce(deciding.handleNewFlowAtOnce(question.flow), question, engine);
}

template <typename Verdict>
bool NetfilterFlowHost::answerAtOnce(const std::optional<Verdict>& verdict, const FlowEngine::Question& question,
                                     FlowEngine& engine) {
    // No verdict means the provider could not decide at once; the question is still intact for the
    // worker.
    if (!verdict) return false;
    handle(engine.answer(question.number, *verdict), engine);
    return true;
}

void NetfilterFlowHost::askProvider(FlowEngine::Question question, FlowEngine& engine) {
    using Kind = FlowEngine::Question::Kind;
    bool ownerKnown = false;
    if (decideAtOnce(question, ownerKnown, engine)) return;
    // Workers may finish in any order; the question's number ties each answer to what was asked.
    // If the host is gone by then, the question is dropped with it.
    DispatchQueue::global().async([weak = weak_from_this(), question = std::move(question), ownerKnown] {
        auto self = weak.lock();
        if (!self) return;
        auto deciding = self->currentProvider();
        if (question.kind == Kind::newFlow) {
            // Before the provider sees the flow; its first packet waits meanwhile.
            if (const auto& owners = self->configuration.owners; owners && !ownerKnown) {
                if (auto token = owners->tokenFor(question.ends, question.uid)) {
                    question.flow->setSourceProcessAuditToken(std::move(*token));
                }
            }
            // The provider can have been let go since the question was asked; the flow is then
            // allowed, as are the data questions below.
            auto verdict = deciding ? deciding->handleNewFlow(question.flow) : NEFilterNewFlowVerdict::allow();
            self->post([number = question.number, verdict](FlowEngine& engine) { return engine.answer(number, verdict); });
            return;
        }
        auto verdict = NEFilterDataVerdict::allow();
        if (deciding) {
            switch (question.kind) {
                case Kind::outboundData:
                    verdict = deciding->handleOutboundData(question.flow, question.offset, question.bytes);
                    break;
                case Kind::inboundData:
                    verdict = deciding->handleInboundData(question.flow, question.offset, question.bytes);
                    break;
                case Kind::outboundComplete: verdict = deciding->handleOutboundDataComplete(question.flow); break;
                case Kind::newFlow: break;
            }
        }
        // Posted, not called, because the engine may be touched only by the packet thread.
        self->post([number = question.number, verdict](FlowEngine& engine) { return engine.answer(number, verdict); });
    });
}

}  // namespace platform
