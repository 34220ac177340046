// The user's decisions on programs of the secure connection, handed to the
// filter, and the tidying after its answer.

#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/ControlClient/FilterXPCProxy.h"
#include "Fenwarden/Bridge/AppBridge.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {

// Hands a decision on one program to the filter by its id and brings both the answer and a failed
// call to the same tidying step, which reloads the programs and the status. Without a proxy the
// reload happens at once and the decision isn't sent.
void AppBridge::decideSecureConnectionApp(const std::string& id, std::optional<SecureConnectionApp::State> state) {
    const auto remote = filter.proxy(weakly([id](AppBridge& bridge) { bridge.afterDecision(false, id); }));
    if (!remote) {
        refreshSecureConnectionApps();
        filter.requestStatus();
        return;
    }
    // The empty text asks the filter to forget the decision.
    const std::string stateText = state ? std::string(toString(*state)) : std::string();
    // The reply hops to the main queue before it touches the bridge, and is dropped if the bridge
    // has gone by then.
    remote->decideSecureConnectionApp(id, stateText, [weak = weak_from_this(), id](bool done) {
        platform::DispatchQueue::main().async([weak, id, done] {
            if (auto bridge = weak.lock()) bridge->afterDecision(done, id);
        });
    });
}

void AppBridge::afterDecision(bool done, const std::string& id) {
    // Only a decision the filter confirms clears the stored mark and the notice; otherwise both
    // stay.
    if (done) {
        auto told = loadProposalsTold();
        told.erase(id);
        storeProposalsTold(told);
        withdrawNotices({std::string(programNoticePrefix) + id});
    }
    refreshSecureConnectionApps();
    filter.requestStatus();
}

void AppBridge::allowSecureConnectionApp(const MenuObject& program) {
    // A menu object that holds something other than a string is ignored.
    if (const auto* id = std::get_if<std::string>(&program))
        decideSecureConnectionApp(*id, SecureConnectionApp::State::allowed);
}

void AppBridge::ignoreSecureConnectionApp(const MenuObject& program) {
    if (const auto* id = std::get_if<std::string>(&program))
        decideSecureConnectionApp(*id, SecureConnectionApp::State::ignored);
}

}  // namespace fenwarden
