#pragma once

#include <filesystem>

#include "Fenwarden/PlatformUI/LoginItem.h"

namespace fenwarden {

// The login item as an XDG autostart entry, "fenwarden.desktop" in the
// user's autostart folder, that runs the installed program. It is enabled
// while the entry is there, ours (it runs this program) and not hidden.
class XDGLoginItem final : public LoginItem {
public:
    // `autostartFolder`: usually $XDG_CONFIG_HOME/autostart; `program`: the
    // installed executable the entry runs.
    XDGLoginItem(std::filesystem::path autostartFolder, std::filesystem::path program);
    // The user's autostart folder and this executable.
    static XDGLoginItem& shared();

    Status status() const override;
    bool registerItem() override;
    bool unregisterItem() override;

    std::filesystem::path entryFile() const { return folder / "fenwarden.desktop"; }

private:
    std::filesystem::path folder;
    std::filesystem::path program;
};

}  // namespace fenwarden
