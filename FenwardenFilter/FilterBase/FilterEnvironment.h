#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fenwarden {

class FilterAddOn;

// What the host program tells the filter core about its setting: where the
// files live, how to log, which servers are the product's own, whether the
// core may look into other processes, and who may control it. Configured once
// per process, before any other code of the core runs.
struct FilterEnvironment {
    std::string logSubsystem;
    std::optional<std::filesystem::path> folder;  // none: the core keeps no files
    std::vector<std::string> ownServers;
    bool sandboxed = false;
    std::string controllers;  // requirement text for control clients; empty: no listener

    bool operator==(const FilterEnvironment&) const = default;

    // Stores the environment and the add-on for the life of the process. A
    // second call is an ordering error of the host and stops the process.
    static void configure(const FilterEnvironment& environment, std::shared_ptr<FilterAddOn> addOn);
    // A copy of the configured environment; stops the process when the host
    // has not configured one yet.
    static FilterEnvironment current();
    // The configured `sandboxed`, without a copy of the rest: every new flow asks.
    static bool isSandboxed();
    // The configured add-on; none before configuration or when there is none.
    static std::shared_ptr<FilterAddOn> addOn();
};

}  // namespace fenwarden
