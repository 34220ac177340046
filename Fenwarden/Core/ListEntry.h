#pragma once

#include <cstddef>
#include <string>

#include "Fenwarden/Core/RecordSupport.h"

namespace fenwarden {

// One address of the user's own list as the list pages show it.
struct ListEntry {
    std::string value{};  // as stored
    // An enabled subscription of the same list supplies it too, and the user
    // has not excluded it there.
    bool inSubscription = false;

    const std::string& id() const { return value; }

    bool operator==(const ListEntry&) const = default;
};

// A removed list entry with its former position, for undo.
struct ListRemoval {
    size_t at = 0;
    std::string entry;
    bool operator==(const ListRemoval&) const = default;
};

}  // namespace fenwarden

template <>
struct std::hash<fenwarden::ListEntry> {
    size_t operator()(const fenwarden::ListEntry& entry) const noexcept {
        return fenwarden::hashFields(entry.value, entry.inSubscription);
    }
};
