/*
 * Lists the machine's usable interfaces through netlink and hands a handler, on a dispatch queue,
 * a path whenever it differs from the last one. A change notice only queues a task; that task
 * reads the source afresh, filters by interface type and compares the result with the stored path
 * before calling out. The monitor shares one state object with its callbacks, which hold it
 * weakly. A lock guards what changes in that state and is released before the source or the
 * handler is called.
 */
#include "Platform/Network/NWPathMonitor.h"

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>
#include <mutex>
#include <set>

#include "Platform/Netlink/ChangeWatch.h"
#include "Platform/Netlink/LinkKind.h"
#include "Platform/Netlink/NetlinkSocket.h"

namespace platform {
namespace {

using InterfaceType = NWInterface::InterfaceType;

InterfaceType typeOf(netlink::LinkKind kind) {
    switch (kind) {
    case netlink::LinkKind::wired: return InterfaceType::wiredEthernet;
    case netlink::LinkKind::wifi: return InterfaceType::wifi;
    case netlink::LinkKind::cellular: return InterfaceType::cellular;
    case netlink::LinkKind::loopback: return InterfaceType::loopback;
    case netlink::LinkKind::tunnel: return InterfaceType::other;
    }
    // Reached only by a value outside the cases above.
    return InterfaceType::other;
}

class SystemPathSource final : public PathSource {
public:
    std::vector<NWInterface> available() override {
        const auto links = netlink::dumpLinks();
        const auto addresses = netlink::dumpAddresses(AF_UNSPEC);
        // A failed dump gives an empty list, which a monitor reports as unsatisfied, just like
        // having no interfaces.
        if (!links || !addresses) return {};
        std::set<int> addressed;
        for (const auto& address : *addresses) addressed.insert(address.index);
        std::vector<NWInterface> interfaces;
        for (const auto& link : *links) {
            if ((link.flags & IFF_UP) == 0 || !addressed.contains(link.index)) continue;
            interfaces.push_back({link.name, link.index,
                                  typeOf(netlink::classifyLink(link, netlink::LinkTypeHints::system()))});
        }
        // Paths are compared element by element, so a fixed order keeps a mere reshuffle of the
        // dump from counting as a change.
        std::sort(interfaces.begin(), interfaces.end(),
                  [](const NWInterface& one, const NWInterface& other) { return one.index < other.index; });
        if (const auto routed = routedLink()) {
            // Moves the routed link to the front and keeps the rest by index: 1, 2, 5 with 5
            // routed becomes 5, 1, 2. If the routed link was filtered out above, nothing moves.
            std::stable_partition(interfaces.begin(), interfaces.end(),
                                  [&](const NWInterface& each) { return each.index == *routed; });
        }
        return interfaces;
    }
    uint64_t watch(std::function<void()> changed) override {
        return netlink::ChangeWatch::shared().subscribe(std::move(changed));
    }
    void unwatch(uint64_t id) override { netlink::ChangeWatch::shared().unsubscribe(id); }
};

}  // namespace

std::optional<int> routedLink() {
    constexpr uint8_t ipv4Sample[4] = {1, 1, 1, 1};
    constexpr uint8_t ipv6Sample[16] = {0x26, 0x06, 0x47, 0x00, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11};
    if (auto index = netlink::lookupRoute(ipv4Sample).outputIndex) return index;
    return netlink::lookupRoute(ipv6Sample).outputIndex;
}

PathSource& PathSource::system() {
    // Never freed: a monitor kept by a shared object may be cancelled, or
    // read on its queue, while the process exits.
    static auto* const source = new SystemPathSource;
    return *source;
}

struct NWPathMonitor::State : std::enable_shared_from_this<State> {
    // Must outlive this state, since queued updates still read from it.
    PathSource& source;
    std::optional<InterfaceType> required;
    std::vector<InterfaceType> prohibited;

    std::mutex lock;
    // Also marks the monitor as started: once set, a further start does nothing.
    std::optional<DispatchQueue> queue;
    std::function<void(const NWPath&)> handler;
    std::optional<uint64_t> watchID;
    // Never reset, so a cancelled monitor cannot be started again.
    bool cancelled = false;
    // Empty until the first update, and so unequal to any path; that is why even an unsatisfied
    // first path is reported.
    std::optional<NWPath> last;

    State(PathSource& source, std::optional<InterfaceType> required, std::vector<InterfaceType> prohibited)
        : source(source), required(required), prohibited(std::move(prohibited)) {}

    bool admits(InterfaceType type) const {
        if (required && type != *required) return false;
        return std::find(prohibited.begin(), prohibited.end(), type) == prohibited.end();
    }

    NWPath read() const {
        NWPath path;
        for (auto& interface : source.available()) {
            if (admits(interface.type)) path.availableInterfaces.push_back(std::move(interface));
        }
        path.status = path.availableInterfaces.empty() ? NWPath::Status::unsatisfied : NWPath::Status::satisfied;
        return path;
    }

    // Runs on the monitor's queue.
    void update() {
        // Read without the lock, so cancel and currentPath need not wait for the source.
        const auto path = read();
        std::function<void(const NWPath&)> call;
        {
            std::lock_guard hold(lock);
            // Checked after the read because a cancel may have come in during it.
            if (cancelled || last == path) return;
            last = path;
            // Copied to be called after unlocking: a handler that calls currentPath or cancel
            // would otherwise deadlock on this non-recursive mutex.
            call = handler;
        }
        if (call) call(path);
    }

    void schedule() {
        std::optional<DispatchQueue> target;
        {
            std::lock_guard hold(lock);
            if (cancelled) return;
            target = queue;
        }
        if (target) target->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->update();
        });
    }
};

NWPathMonitor::NWPathMonitor() : NWPathMonitor(PathSource::system(), std::nullopt, {}) {}

NWPathMonitor::NWPathMonitor(InterfaceType requiredInterfaceType)
    : NWPathMonitor(PathSource::system(), requiredInterfaceType, {}) {}

NWPathMonitor NWPathMonitor::prohibiting(std::vector<InterfaceType> prohibitedInterfaceTypes) {
    return NWPathMonitor(PathSource::system(), std::nullopt, std::move(prohibitedInterfaceTypes));
}

NWPathMonitor::NWPathMonitor(PathSource& source, std::optional<InterfaceType> requiredInterfaceType,
                             std::vector<InterfaceType> prohibitedInterfaceTypes)
    : state(std::make_shared<State>(source, requiredInterfaceType, std::move(prohibitedInterfaceTypes))) {}

NWPathMonitor::~NWPathMonitor() {
    // A moved-from monitor has no state left to cancel.
    if (state) cancel();
}

NWPathMonitor::NWPathMonitor(NWPathMonitor&&) noexcept = default;
NWPathMonitor& NWPathMonitor::operator=(NWPathMonitor&&) noexcept = default;

void NWPathMonitor::start(DispatchQueue queue) {
    {
        std::lock_guard hold(state->lock);
        if (state->cancelled || state->queue) return;
        state->queue = queue;
        // Copied once, so assigning pathUpdateHandler later has no effect.
        state->handler = pathUpdateHandler;
    }
    const auto id = state->source.watch([weak = std::weak_ptr<State>(state)] {
        if (auto self = weak.lock()) self->schedule();
    });
    bool cancelledMeanwhile = false;
    {
        std::lock_guard hold(state->lock);
        cancelledMeanwhile = state->cancelled;
        if (!cancelledMeanwhile) state->watchID = id;
    }
    // A cancel that ran before the id was stored found nothing to unwatch, so the subscription is
    // ended here.
    if (cancelledMeanwhile) {
        state->source.unwatch(id);
        return;
    }
    // Queues the first read after subscribing, so a change in between is not missed.
    state->schedule();
}

void NWPathMonitor::cancel() {
    std::optional<uint64_t> id;
    {
        std::lock_guard hold(state->lock);
        state->cancelled = true;
        // Taking the id out makes a repeated cancel, such as the destructor's, harmless.
        id = std::exchange(state->watchID, std::nullopt);
    }
    if (id) state->source.unwatch(*id);
}

NWPath NWPathMonitor::currentPath() const {
    std::lock_guard hold(state->lock);
    return state->last.value_or(NWPath{});
}

}  // namespace platform
