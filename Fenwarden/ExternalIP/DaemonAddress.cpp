/*
 * Asks the controller for an external address and reduces the reply to its IP. The time limit and
 * the reply share one completion, so the first to come decides. The limit is set before the
 * request and runs even if no reply follows.
 */
#include "Fenwarden/ExternalIP/DaemonAddress.h"

#include "Fenwarden/ControlClient/FilterController.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/OnceFlag.h"

namespace fenwarden {

void askDaemonAddress(FilterController& controller, const std::string& host, const std::string& echo,
                      AddressAnswer done) {
    platform::OnceCompletion<std::optional<std::string>> once(std::move(done));
    platform::DispatchQueue::main().async([&controller, host, echo, once] {
        platform::DispatchQueue::main().asyncAfter(daemonAnswerTime, [once] { once(std::nullopt); });
        controller.externalAddress(host, echo, [once](std::optional<IPInfo> info) {
            once(info ? std::optional<std::string>(info->ip) : std::nullopt);
        });
    });
}

}  // namespace fenwarden
