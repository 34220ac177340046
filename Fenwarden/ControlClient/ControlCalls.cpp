// The reply handling of the control calls that reach the controller.

#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/ControlClient/FilterXPCProxy.h"
#include "Fenwarden/ControlClient/ReplyDecoders.h"
#include "Platform/Data/JSON.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {
namespace {

// Why a status reply did not decode, for the log.
std::string unreadableReason(const platform::Bytes& data) {
    // Tested first, because an empty reply isn't JSON either and would be logged under the wrong
    // reason. The last answer is right only for data that has already failed to decode.
    if (data.empty()) return "empty reply";
    if (!platform::parseJSON(platform::asText(data))) return "not JSON";
    return "not a status";
}

}  // namespace

// Nothing runs until the returned function is called. It may then be called from any queue, as the
// body runs later on the main queue, and not at all if the controller has gone.
std::function<void()> FilterController::onMain(std::function<void(FilterController&)> body) {
    return [weak = weak_from_this(), body = std::move(body)] {
        platform::DispatchQueue::main().async([weak, body] {
            if (auto self = weak.lock()) body(*self);
        });
    };
}

// Decoding and logging happen on the queue the reply came on; only the result moves to the main
// queue.
void FilterController::decodeStatusReply(const platform::Bytes& data) {
    auto decoded = decodeReplyData<FilterStatus>(data);
    if (!decoded) logger.error("filter status unreadable: %{public}@", unreadableReason(data));
    platform::DispatchQueue::main().async([weak = weak_from_this(), decoded = std::move(decoded)] {
        auto self = weak.lock();
        if (!self) return;
        // An unreadable reply ends the wait too, and the status handler then gets an empty value.
        self->askedAt.reset();
        self->handleStatus(decoded);
    });
}

void FilterController::relayClearLogReply(bool cleared, std::function<void(bool)> then) {
    onMain([cleared, then = std::move(then)](FilterController& self) {
        // The caller hears the result before the new status is asked for, and hears nothing if the
        // controller has gone.
        if (then) then(cleared);
        self.requestStatus();
    })();
}

void FilterController::relayTakeControlReply(bool taken) {
    onMain([taken](FilterController& self) {
        self.logger.log("control taken: %{bool}d", taken);
        // A refusal is logged but changes nothing.
        if (!taken) return;
        self.needsSettings = true;
        self.requestStatus();
    })();
}

void FilterController::relayModeReply() {
    onMain([](FilterController& self) { self.requestStatus(); })();
}

void FilterController::launchedPrograms(const LaunchedQuery& query,
                                        std::function<void(std::optional<std::vector<LaunchedProgram>>)> completion) {
    // Shared, because the error handler and the reply handler must both be able to give the
    // answer.
    auto answer = std::make_shared<decltype(completion)>(std::move(completion));
    auto remote = proxy([answer] { (*answer)(std::nullopt); });
    // Without a proxy the caller is answered before this call returns.
    if (!remote) return (*answer)(std::nullopt);
    remote->launchedPrograms(encodeRequestData(query), [answer](platform::Bytes data) {
        platform::DispatchQueue::main().async(
            [answer, decoded = decodeReplyData<std::vector<LaunchedProgram>>(data)] { (*answer)(decoded); });
    });
}

void FilterController::externalAddress(const std::string& site, const std::string& echo,
                                       std::function<void(std::optional<IPInfo>)> completion) {
    auto answer = std::make_shared<decltype(completion)>(std::move(completion));
    auto remote = proxy([answer] { (*answer)(std::nullopt); });
    if (!remote) return (*answer)(std::nullopt);
    remote->externalAddressWithSite(site, echo, [answer](platform::Bytes data) {
        // The reply is decoded before the hop, in the capture. The completion doesn't depend on
        // the controller still being alive.
        platform::DispatchQueue::main().async(
            [answer, decoded = decodeReplyData<IPInfo>(data)] { (*answer)(decoded); });
    });
}

}  // namespace fenwarden
