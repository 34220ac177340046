/*
 * Stands in for the IP checker by counting requests without arguments and appending the arguments
 * of the others in order, so a test can read how often and with what it was asked. Nothing is
 * checked or timed.
 */
#pragma once

#include <string>
#include <vector>

#include "Fenwarden/Core/BridgeServices.h"

namespace fenwarden {

// Records what the bridge asks of the external IP checker.
class FakeIPChecker final : public IPCheckerService {
public:
    bool loaded() const override { return isLoaded; }
    void start() override { ++starts; }
    void setSites(const std::vector<Site>& list) override { sites.push_back(list); }
    void setEcho(const std::string& echo) override { echoes.push_back(echo); }
    void resetTimer() override { ++timerResets; }
    void updateProblems(ProblemOverrides overrides) override { problemUpdates.push_back(std::move(overrides)); }
    void scheduleCheck(double afterSeconds) override { checks.push_back(afterSeconds); }

    // Set by the test; start() leaves it unchanged.
    bool isLoaded = false;
    int starts = 0;
    int timerResets = 0;
    std::vector<std::vector<Site>> sites;
    std::vector<std::string> echoes;
    std::vector<ProblemOverrides> problemUpdates;
    std::vector<double> checks;
};

}  // namespace fenwarden
