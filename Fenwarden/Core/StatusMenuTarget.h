#pragma once

// The actions of the status menu: every menu item and every fix that the
// menu state or a menu problem offers names one of them, and the bridge
// answers them all. An item that acts on one thing carries it as its
// represented object.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Fenwarden/Core/BlockRecord.h"
#include "Platform/Data/UUID.h"

namespace fenwarden {

// What a menu item carries for its action: nothing, a text (a host, an
// address, a program identity), a number (seconds, whole or not), a site's
// identifier or a block record.
using MenuObject = std::variant<std::monostate, std::string, int64_t, double, platform::UUID, BlockRecord>;

// What answers the menu's actions: the bridge.
struct StatusMenuTarget {
    // In this order; the represented object each expects is in the comment.
    enum class Selector : uint8_t {
        allowSite,                  // host text
        unblockSite,                // host text
        copyAddress,                // text
        refreshAddresses,           // none
        pause,                      // number of seconds
        resume,                     // none
        signIntoNetwork,            // none
        takeControl,                // none
        turnOffLookupFilter,        // none
        turnOff,                    // none
        turnOn,                     // none
        quit,                       // none
        openSettings,               // none
        reportProblem,              // none
        showAbout,                  // none
        checkForUpdates,            // none
        openSite,                   // host text
        changeCondition,            // site identifier
        exemptFromLauncher,         // block record
        showClosedSite,             // host text
        openSystemSettings,         // none
        reinstall,                  // none
        retryFilter,                // none
        allowSecureConnectionApp,   // program identity
        ignoreSecureConnectionApp,  // program identity
        chooseSecureConnection,     // none
        continueSetup,              // none
    };
    static constexpr std::size_t selectorCount = 27;

    // The selector's text, "allowSite:" and so on.
    static std::string_view text(Selector selector);
    // Nothing for any text that is no selector of the menu.
    static std::optional<Selector> selector(std::string_view text);

    virtual ~StatusMenuTarget() = default;
    // Runs the selector's action with the chosen item's object.
    virtual void performMenuAction(Selector selector, const MenuObject& object) = 0;
};

// A button under the title and problem rows: its title and its action.
struct MenuFix {
    std::string title{};
    StatusMenuTarget::Selector action = StatusMenuTarget::Selector::openSettings;

    bool operator==(const MenuFix&) const = default;
};

// An absent Bool is neither true nor false: each test fails for it.
inline bool isTrue(const std::optional<bool>& value) { return value == true; }
inline bool isFalse(const std::optional<bool>& value) { return value == false; }

}  // namespace fenwarden
