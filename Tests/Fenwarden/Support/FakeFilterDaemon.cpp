/*
 * Serves the filter daemon's control protocol inside the test process, over a socket in a
 * temporary folder. A call reaches Service::invoke, is logged, and is then answered from the
 * script, answered by a default, or held until answerHeld(). The service's lock guards the log,
 * script and held replies, which the test and the listener's callbacks share, and replies are sent
 * after it is released.
 */
#include "Fenwarden/Support/FakeFilterDaemon.h"

#include <chrono>
#include <cstdlib>

#include <unistd.h>

#include "FilterExtension/Records/ClientRequirement.h"
#include "FilterExtension/Records/FilterXPC.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace testsupport {

// Shared ownership lets accepted connections and the identity lookup keep the service while they
// still use it.
class FakeFilterDaemon::Service final : public platform::XPCListenerDelegate,
                                        public platform::XPCExportedObject,
                                        public std::enable_shared_from_this<FakeFilterDaemon::Service> {
public:
    bool shouldAcceptNewConnection(platform::XPCListener&,
                                   const std::shared_ptr<platform::XPCConnection>& connection) override {
        connection->setExportedInterface(fenwarden::FilterXPC::interface());
        connection->setExportedObject(shared_from_this());
        std::lock_guard guard(lock);
        accepted.push_back(connection);
        ++offered;
        admitted.notify_all();
        return true;
    }

    // The listener's identification of a peer, which leads to an offer: the
    // fake names no requirement, so who the peer is does not matter.
    std::optional<platform::CodeIdentity> identify() {
        // Counts a peer as on its way in; shouldAcceptNewConnection counts it again once offered.
        // With two identified and one offered, one admission is still running.
        std::lock_guard guard(lock);
        ++identifying;
        return std::nullopt;
    }

    // Admission work still on the pool when the test ends could outlive the
    // test program's exit.
    void waitForAdmissions() {
        std::unique_lock guard(lock);
        // Gives up quietly after 20 s, so a peer that is identified but not offered delays the end
        // of a test rather than hanging it.
        admitted.wait_for(guard, std::chrono::seconds(20), [this] { return offered == identifying; });
    }

    void invoke(const std::string& selector, const platform::XPCValues& arguments, platform::XPCReply reply) override {
        std::optional<platform::XPCValues> answer;
        {
            std::lock_guard guard(lock);
            // Logged before the answering check, so waitForCalls() also sees calls that are being
            // held.
            log.emplace_back(selector, arguments);
            arrived.notify_all();
            if (!answering) {
                unanswered.push_back(std::move(reply));
                platform::DispatchQueue::main().async([] {});
                return;
            }
            // The scripted reply is copied under the lock, so script() may replace it while this
            // call is being answered.
            if (const auto scripted = replies.find(selector); scripted != replies.end()) answer = scripted->second;
        }
        // Wakes a test that settles the main queue until calls arrive.
        platform::DispatchQueue::main().async([] {});
        if (!answer) answer = defaultReply(selector);
        // Runs without the lock, because a reply that leads back into the fake would otherwise
        // deadlock on a mutex that is not recursive.
        reply(*answer);
    }

    // A known method gets true if it replies with a flag and empty bytes otherwise; an unknown
    // selector gets no values at all.
    static platform::XPCValues defaultReply(std::string_view selector) {
        for (const auto& method : fenwarden::FilterXPC::methods()) {
            if (method.selector != selector) continue;
            if (method.reply == platform::XPCKind::flag) return {true};
            return {platform::Bytes{}};
        }
        return {};
    }

    mutable std::mutex lock;
    mutable std::condition_variable arrived;
    std::vector<Call> log;
    std::map<std::string, platform::XPCValues> replies;
    bool answering = true;
    // Held so an unanswered call stays open rather than failing.
    std::vector<platform::XPCReply> unanswered;
    // Weak, so this list does not keep a closed connection alive.
    std::vector<std::weak_ptr<platform::XPCConnection>> accepted;
    std::condition_variable admitted;
    size_t identifying = 0;
    size_t offered = 0;
};

FakeFilterDaemon::FakeFilterDaemon() : service(std::make_shared<Service>()) {
    // mkdtemp writes the name it chose over the X's in place, so the string must be writable and
    // holds the real folder afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "fenwarden-daemon-XXXXXX").string();
    if (mkdtemp(pattern.data())) folder = pattern;
    listener = platform::XPCListener::atSocket(folder / "run" / "tech.tavrin.fenwarden.filter.sock");
    listener->setDelegate(service);
    listener->setIdentityLookup([service = service](pid_t, int) { return service->identify(); });
    // The test's own group is admitted, so that a plain user's test reaches it
    // as root's does, whether or not the machine has the control group.
    listener->setControlGroup(::getegid());
    // Comes last, so the first peer already meets the delegate, identity lookup and control group.
    listener->resume();
}

// Admissions are awaited before connections are dropped, since one arriving later would join the
// list after it had been emptied. The folder with the socket goes last.
FakeFilterDaemon::~FakeFilterDaemon() {
    listener->invalidate();
    service->waitForAdmissions();
    dropConnections();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

platform::CodeIdentity FakeFilterDaemon::installed() {
    platform::CodeIdentity identity;
    identity.path = "/usr/libexec/fenwarden/fenwarden-filter";
    identity.identifier = "tech.tavrin.fenwarden.filter";
    identity.team = std::string(platform::CodeIdentity::ownTeamIdentifier());
    identity.signer = *identity.team;
    identity.onlyRootCanChange = true;
    return identity;
}

std::shared_ptr<platform::XPCConnection> FakeFilterDaemon::connection(std::optional<platform::CodeIdentity> identity) {
    auto made = platform::XPCConnection::toSocket(folder / "run" / "tech.tavrin.fenwarden.filter.sock");
    made->setRemoteObjectInterface(fenwarden::FilterXPC::interface());
    made->setPeerRequirement(fenwarden::peerRequirement("tech.tavrin.fenwarden.filter"));
    made->setIdentityLookup([identity](pid_t, int) { return identity; });
    return made;
}

// The reply serves all later calls of the selector until another script replaces it.
void FakeFilterDaemon::script(const std::string& selector, platform::XPCValues reply) {
    std::lock_guard guard(service->lock);
    service->replies[selector] = std::move(reply);
}

// Turning answers back on affects new calls; those already held wait for answerHeld().
void FakeFilterDaemon::setAnswering(bool answering) {
    std::lock_guard guard(service->lock);
    service->answering = answering;
}

void FakeFilterDaemon::answerHeld(const platform::XPCValues& reply) {
    // The held replies are moved out first, so each is used once and a call held meanwhile waits
    // for the next answerHeld().
    std::vector<platform::XPCReply> held;
    {
        std::lock_guard guard(service->lock);
        held.swap(service->unanswered);
    }
    for (auto& answer : held) answer(reply);
}

void FakeFilterDaemon::dropConnections() {
    std::vector<std::weak_ptr<platform::XPCConnection>> open;
    {
        std::lock_guard guard(service->lock);
        open.swap(service->accepted);
    }
    for (const auto& weak : open) {
        if (auto connection = weak.lock()) connection->invalidate();
    }
}

std::vector<FakeFilterDaemon::Call> FakeFilterDaemon::calls() const {
    std::lock_guard guard(service->lock);
    return service->log;
}

// The count covers the whole log: after one earlier call, waiting for 2 needs just one more. False
// means the time ran out.
bool FakeFilterDaemon::waitForCalls(size_t count) const {
    std::unique_lock guard(service->lock);
    return service->arrived.wait_for(guard, std::chrono::seconds(20), [&] { return service->log.size() >= count; });
}

}  // namespace testsupport
