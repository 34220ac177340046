#pragma once

// What a row of a program of the secure connection shows and offers.

#include <filesystem>
#include <optional>
#include <string>

#include "Fenwarden/Core/ProgramItem.h"

namespace fenwarden {

struct SecureConnectionRowContent {
    std::string name;
    // The folder of the program's file, "~" for the home folder; none
    // without a file.
    std::optional<std::string> folder;
    // The full path, the folder's tooltip.
    std::optional<std::string> file;
    std::string decision;
    // The decision is still to be made: told in the primary colour.
    bool awaiting = false;
    bool offersIgnore = false;
    bool offersAllow = false;
    // In the row's context menu: drop the decision made.
    bool offersForget = false;

    bool operator==(const SecureConnectionRowContent&) const = default;

    static SecureConnectionRowContent of(const SecureConnectionItem& item, const std::filesystem::path& home);
};

}  // namespace fenwarden
