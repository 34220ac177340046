#pragma once

#include <memory>

#include "FenwardenFilter/FlowFilter/FilterProvider.h"

namespace fenwarden {

class SplitRoutes;
class TamselWatch;

// The content filter the daemon's flow host makes: the core's provider with
// the start hook that follows the sibling edition.
class FilterDataProvider final : public FilterProvider {
public:
    using FilterProvider::FilterProvider;

    // The provider of the configured environment, with the shared services.
    static std::shared_ptr<FilterDataProvider> make();

    void startFilter(platform::NEFilterErrorHandler completionHandler) override;
};

// Binds the sibling watch's `changed` callback to `provider`, replacing the
// one bound to an earlier start, and starts the watch. The callback holds the
// provider weakly: it refreshes the system rules of a provider that still
// exists, and tells split routes either way.
void startTamselWatch(const std::shared_ptr<FilterProvider>& provider, TamselWatch& watch, SplitRoutes& splitRoutes);
// With the shared watch and split routes.
void startTamselWatch(const std::shared_ptr<FilterProvider>& provider);

}  // namespace fenwarden
