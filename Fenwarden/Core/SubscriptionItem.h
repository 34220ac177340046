#pragma once

// A list subscription as the list pages show it.

#include <cstdint>
#include <optional>
#include <string>

#include "Fenwarden/Core/UpdateSchedule.h"
#include "Platform/Data/UUID.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

struct SubscriptionItem {
    // What the last update added and dropped.
    struct Change {
        int64_t added = 0;
        int64_t dropped = 0;

        bool operator==(const Change&) const = default;
    };

    platform::UUID id{};
    std::string url{};
    std::optional<platform::Date> updated{};
    int64_t count = 0;
    std::optional<std::string> error{};
    std::optional<std::string> errorDetail{};  // the download's own words for the error
    UpdateSchedule schedule{};
    int64_t removed = 0;  // current addresses the user excluded
    bool enabled = true;
    // Known only while the previous copy of the list is still on disk.
    std::optional<Change> change{};

    bool operator==(const SubscriptionItem&) const = default;
};

}  // namespace fenwarden

// By `id` alone, so an item keeps its place in hashed collections while its
// download state changes.
template <>
struct std::hash<fenwarden::SubscriptionItem> {
    size_t operator()(const fenwarden::SubscriptionItem& item) const noexcept {
        return std::hash<platform::UUID>{}(item.id);
    }
};
