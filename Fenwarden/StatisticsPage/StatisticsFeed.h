#pragma once

// The statistics page's polling while it is shown: every 10 seconds of
// visible time it asks the bridge for the traffic records, and on every
// third such tick, while address statistics are on, for the addresses of
// the page's span. Ticks while the settings window is not visible ask
// nothing and do not count. Each change of what the page shows (period,
// span, address switch, whether the window is shown) starts the feed over,
// so the next tick, at once, asks for both. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Fenwarden/Core/UIActions.h"
#include "FilterExtension/Records/TrafficReport.h"
#include "Platform/Dispatch/DispatchWorkItem.h"

namespace fenwarden {

class StatisticsFeed {
public:
    // The bridge of the moment; none while the application shuts down.
    using Bridge = std::function<std::shared_ptr<TrafficRequests>()>;

    // What the page shows; `identity` tells one state from another.
    struct State {
        std::string identity{};
        TrafficReport::Span span{};
        bool addressStatistics = false;
        bool shown = false;
    };

    static constexpr double tickSeconds = 10;

    explicit StatisticsFeed(Bridge bridge) : bridge(std::move(bridge)) {}
    ~StatisticsFeed() { stop(); }
    StatisticsFeed(const StatisticsFeed&) = delete;
    StatisticsFeed& operator=(const StatisticsFeed&) = delete;

    // Starts over when the identity differs from the running one; a state
    // that is not shown only ends the feed.
    void update(const State& state);
    // Ends the feed; the next update starts it again.
    void stop();

private:
    void schedule(double afterSeconds);
    void tick();

    Bridge bridge;
    std::optional<State> running{};
    int64_t visibleTicks = 0;
    std::optional<platform::DispatchWorkItem> pending{};
};

}  // namespace fenwarden
