#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Fenwarden/Bridge/BeforeImport.h"
#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/UserDefaults.h"

namespace fenwarden::testing {

// A bridge whose data folder is a scratch folder, with settings files
// written there on demand.
class BackupWorld : public BridgeWorld {
public:
    BackupWorld() { ::setenv("XDG_DATA_HOME", (scratch.path() / "data").c_str(), 1); }
    ~BackupWorld() { ::unsetenv("XDG_DATA_HOME"); }

    AppBridge& bridgeRef() { return *bridge; }
    UIModel& model() { return bridge->model; }
    std::filesystem::path beforeImport() const { return scratch.path() / "data" / "fenwarden" / "Backup" / "before-import.json"; }

    // Writes `backup` as a settings file under `name`.
    std::filesystem::path file(const SettingsBackup& backup, const std::string& name = "moved.fenwarden") {
        const auto path = scratch.path() / name;
        EXPECT_TRUE(platform::writeFileAtomically(path, backup.encoded()));
        return path;
    }

    // The daemon's programs of the secure connection, for every later question.
    void reportPrograms(const std::vector<SecureConnectionApp>& apps) {
        daemon.script("secureConnectionAppsWithReply:", {bytesOf(nlohmann::json(apps).dump())});
    }

    // Offers a file from the settings window and waits for the offer; none
    // may be pending before.
    bool offer(const SettingsBackup& backup) {
        bridge->readSettingsFile(file(backup), false);
        return time.settleUntil([&] { return model().backupImport.get().has_value(); });
    }

    void setSetup(std::optional<int64_t> step, bool done) {
        if (step) userDefaults.set("setupStep", *step);
        userDefaults.set("setupDone", done);
    }

    std::vector<platform::XPCValues> decisions() const {
        std::vector<platform::XPCValues> sent;
        for (const auto& [selector, arguments] : daemon.calls()) {
            if (selector == "decideSecureConnectionApp:state:reply:") sent.push_back(arguments);
        }
        return sent;
    }
};

}  // namespace fenwarden::testing
