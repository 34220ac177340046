/*
 * Runs a NetfilterFlowHost with a provider that lets flows through, for benchmarks that need the
 * cost of the path and not of a decision. The constructor makes the host, on() enables it with a
 * provider factory and then applies settings without rules, and off() disables it; callers may
 * repeat on() and off() on one object.
 */
#include "Benchmarks/Platform/LinuxFlowHost/AllowAllFilter.h"

#include <future>

#include "Platform/ContentFilter/NEFilterDataProvider.h"
#include "Platform/ContentFilter/NEFilterSettings.h"
#include "Platform/ContentFilter/NEProviderStopReason.h"
#include "Platform/ContentFilter/Netfilter/NetfilterFlowHost.h"

namespace fenwarden::benchmarks {

namespace {

// Allows every flow, where its packet is read.
class AllowAll final : public platform::NEFilterDataProvider {
public:
    std::optional<platform::NEFilterNewFlowVerdict> handleNewFlowAtOnce(
        const std::shared_ptr<platform::NEFilterFlow>&) override {
        return platform::NEFilterNewFlowVerdict::allow();
    }
};

}  // namespace

AllowAllFilter::AllowAllFilter(bool onWorkers)
    : onWorkers(onWorkers),
      host(platform::NetfilterFlowHost::make(
          {.outboundQueue = 30,
           .inboundQueue = 31,
           .failsClosed = [] { return false; },
           .owners = std::make_shared<platform::SocketOwners>(platform::SocketOwners::standardSystem())})) {}

AllowAllFilter::~AllowAllFilter() = default;

bool AllowAllFilter::on() {
    // A local copy, so the factory handed to the host holds no pointer to this object.
    const bool workers = onWorkers;
    if (!host->enable([workers]() -> std::shared_ptr<platform::NEFilterDataProvider> {
            if (workers) return std::make_shared<platform::NEFilterDataProvider>();
            return std::make_shared<AllowAll>();
        })) {
        return false;
    }
    // The callback writes to this local by reference, so on() must not return before it has run;
    // get() blocks until then.
    std::promise<bool> applied;
    host->apply(platform::NEFilterSettings{{}, platform::NEFilterAction::filterData},
                [&applied](std::optional<platform::NEFilterError> error) { applied.set_value(!error); });
    return applied.get_future().get();
}

void AllowAllFilter::off() { host->disable(platform::NEProviderStopReason::userInitiated); }

}  // namespace fenwarden::benchmarks
