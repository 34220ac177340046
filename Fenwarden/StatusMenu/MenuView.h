#pragma once

// The status menu as the bridge sees it while it is open: the toolkit's menu
// implements it. Main thread only.

#include <optional>
#include <string>

#include "Fenwarden/StatusMenu/StatusMenuState.h"

namespace fenwarden {

class MenuView {
public:
    virtual ~MenuView() = default;
    // Replaces every item of the menu by those of the state, in place, also
    // while it is open.
    virtual void build(const StatusMenu::State& state) = 0;
    // Replaces the detail line of the title row that the last build made;
    // nothing when it made none.
    virtual void updateDetail(const std::optional<std::string>& detail) = 0;
    // Whether the menu is on screen.
    virtual bool isOpen() const = 0;
};

}  // namespace fenwarden
