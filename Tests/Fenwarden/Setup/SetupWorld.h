#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Fenwarden/Backup/BackupWorld.h"
#include "Fenwarden/Setup/SetupState.h"
#include "Platform/Storage/UserDefaults.h"

namespace fenwarden::testing {

// A window that is on screen unless the test hides it.
class FakeSetupHost final : public SetupHost {
public:
    bool showsOnScreen() const override { return visible; }
    bool visible = true;
};

// A started bridge over the fake daemon, and the setup window's state over
// it, as the setup window makes it.
class SetupWorld : public BackupWorld {
public:
    SetupWorld() {
        bridge->start();
        EXPECT_TRUE(callsArrive(1));  // the programs asked at start
    }

    // A new window's state, resuming at the stored step.
    std::shared_ptr<fenwarden::SetupState> open() {
        auto made = fenwarden::SetupState::make({bridge->model, *controller, userDefaults, [this] { ++finishes; }});
        made->setHost(&host);
        return made;
    }

    std::optional<int64_t> storedStep() const {
        const auto persisted = userDefaults.persisted();
        const auto found = persisted.find("setupStep");
        if (found == persisted.end()) return std::nullopt;
        if (const auto* number = found->second.getIf<int64_t>()) return *number;
        return std::nullopt;
    }

    // The daemon's answer to the question for the sibling edition's settings.
    void reportTamsel(const std::string& json) {
        daemon.script("tamselSettingsWithReply:", {bytesOf(json)});
    }

    void ready() { controller->setup = FilterController::Setup::ready(); }

    FakeSetupHost host;
    int finishes = 0;
};

// The sibling edition's settings as its daemon reports them.
inline std::string tamselJSON(std::optional<Policy::ListMode> mode, int allowed, bool checkLookups,
                              std::vector<SecureConnectionApp> programs = {}) {
    FilterConfig config;
    config.listMode = mode;
    for (int line = 0; line < allowed; ++line) config.listText += "site" + std::to_string(line) + ".example\n";
    config.checkLookups = checkLookups;
    return nlohmann::json(TamselSettings{config, std::move(programs)}).dump();
}

}  // namespace fenwarden::testing
