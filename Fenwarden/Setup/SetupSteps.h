#pragma once

// The pages of the setup window in the order it shows them, and the step the
// window resumes at. The settings import uses both to decide when a file
// opened before setup may be offered. No toolkit here; main thread only.

#include <array>
#include <cstdint>
#include <optional>

#include "Platform/Storage/DefaultsValue.h"

namespace fenwarden {

enum class SetupPage { about, install, mode, connection, lists, launch, complete, route, statistics };

struct SetupSteps {
    // The pages as the window shows them; step 1 is the first.
    static constexpr std::array<SetupPage, 9> order{SetupPage::about,      SetupPage::install, SetupPage::mode,
                                                    SetupPage::connection, SetupPage::route,   SetupPage::lists,
                                                    SetupPage::statistics, SetupPage::launch,  SetupPage::complete};

    // The 1-based step of a page; none for a page outside the order.
    static std::optional<int64_t> step(SetupPage of);
    // The stored "setupStep" clamped into the steps; 1 when nothing that is
    // a number is stored.
    static int64_t savedStep(const platform::DefaultsValue::Dictionary& persisted);
};

}  // namespace fenwarden
