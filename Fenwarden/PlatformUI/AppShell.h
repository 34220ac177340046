#pragma once

#include <memory>

#include "Fenwarden/PlatformUI/ApplicationShell.h"
#include "Fenwarden/PlatformUI/InstanceChannel.h"
#include "Fenwarden/PlatformUI/MainMenu.h"
#include "Fenwarden/PlatformUI/StatusItem.h"

namespace fenwarden {

// The delegate's toolkit and system: the process table, the instance
// socket, the main menu, the appearance, the Dock-presence policy and the
// status item.
class QtAppShell final : public ApplicationShell {
public:
    QtAppShell(StatusItem& statusItem, MainMenuTarget& menuTarget);

    std::vector<int32_t> otherInstances() override;
    bool processRuns(int32_t pid) override;
    bool handOver(const InstanceMessage& message) override;
    void listenForInstances(std::function<void(const InstanceMessage&)> received) override;
    void terminate() override;
    void buildMainMenu() override;
    void applyStoredAppearance() override;
    void armDockPresence() override;
    void attachStatusMenu(StatusMenuEvents& events) override;
    void showStatusImage(std::string_view image, bool dimmed, const std::string& title) override;
    bool hasSystemTray() override;

private:
    StatusItem& statusItem;
    MainMenuTarget& menuTarget;
    std::unique_ptr<InstanceChannel> channel;
};

}  // namespace fenwarden
