/*
 * Runs a chain of single delayed work items on the main queue, where each tick schedules the next
 * and stop() breaks the chain.
 */
#include "Fenwarden/StatisticsPage/StatisticsFeed.h"

#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {

void StatisticsFeed::update(const State& state) {
    if (running && running->identity == state.identity) return;
    stop();
    running = state;
    // A hidden state stays in running, so repeating it returns early above.
    if (!state.shown) return;
    visibleTicks = 0;
    schedule(0);
}

void StatisticsFeed::stop() {
    if (pending) pending->cancel();
    pending.reset();
    running.reset();
}

void StatisticsFeed::schedule(double afterSeconds) {
    pending.emplace([this] { tick(); });
    platform::DispatchQueue::main().asyncAfter(afterSeconds, *pending);
}

void StatisticsFeed::tick() {
    const auto requests = bridge();
    // Without a bridge nothing can be asked, yet the tick counts as visible.
    if (!requests || requests->settingsWindowVisible()) {
        if (requests) {
            requests->loadTraffic();
            // Counts 0, 3 and 6 ask, which is every 30 seconds of visible time.
            if (visibleTicks % 3 == 0 && running->addressStatistics) requests->loadAddresses(running->span);
        }
        ++visibleTicks;
    }
    schedule(tickSeconds);
}

}  // namespace fenwarden
