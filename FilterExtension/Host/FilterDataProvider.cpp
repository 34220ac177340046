#include "FilterExtension/Host/FilterDataProvider.h"

#include <utility>

#include "FenwardenFilter/FilterBase/FilterEnvironment.h"
#include "FenwardenFilter/FilterBase/FilterLog.h"
#include "FilterExtension/Host/TamselWatch.h"
#include "FilterExtension/SplitRoutes/SplitRoutes.h"

namespace fenwarden {

namespace {
// The sibling's change may free or take back what the filter guards: the
// rules are rebuilt soon, not at once, so a burst of changes costs one build.
constexpr double rulesRefreshDelay = 1.0;
}  // namespace

std::shared_ptr<FilterDataProvider> FilterDataProvider::make() {
    return std::make_shared<FilterDataProvider>(FilterState::shared(), FilterEnvironment::addOn(), FilterLog::main(),
                                                Neighbours::standard(), FlowNeighbours::standard());
}

void FilterDataProvider::startFilter(platform::NEFilterErrorHandler completionHandler) {
    startTamselWatch(std::static_pointer_cast<FilterProvider>(shared_from_this()));
    FilterProvider::startFilter(std::move(completionHandler));
}

void startTamselWatch(const std::shared_ptr<FilterProvider>& provider, TamselWatch& watch, SplitRoutes& splitRoutes) {
    auto changed = [weak = std::weak_ptr<FilterProvider>(provider), &splitRoutes] {
        if (auto alive = weak.lock()) alive->refreshRules(rulesRefreshDelay);
        splitRoutes.changed();
    };
    {
        std::lock_guard guard(watch.lock);
        watch.changed = std::move(changed);
    }
    watch.start();
}

void startTamselWatch(const std::shared_ptr<FilterProvider>& provider) {
    startTamselWatch(provider, TamselWatch::shared(), SplitRoutes::shared());
}

}  // namespace fenwarden
