#pragma once

// A thing that keeps the filter from working as the user configured it, or
// that waits for the user's decision, as the status menu shows it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Fenwarden/Core/StatusMenuTarget.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

struct MenuProblem {
    // Lower is more urgent.
    enum class Kind : uint8_t {
        elsewhere,
        asking,
        rulesFailed,
        signIn,
        ownLookups,
        lookupsPast,
        closedSite,
        proxy,
        splitRoutes,
    };

    // What a problem posts as a user notification.
    struct Notice {
        std::string id{};  // also the notification's identifier
        std::string title{};
        std::string body{};
        std::optional<std::string> program{};   // identity or path; its icon is attached
        std::optional<std::string> category{};  // of the notification
        bool once = false;                      // told once for the same words, never withdrawn

        bool operator==(const Notice&) const = default;
    };

    Kind kind = Kind::elsewhere;
    std::string title{};
    std::string detail{};
    // The program whose icon the row shows.
    std::optional<std::string> program{};
    std::vector<MenuFix> fixes{};
    // What the fixes act on: a program identity or a site's host.
    std::optional<std::string> subject{};
    // The filter does not work as configured.
    bool fault = false;
    std::optional<Notice> notice{};
    // When to evaluate again even without a new status.
    std::optional<platform::Date> expires{};

    bool operator==(const MenuProblem&) const = default;

    // The first of the most urgent kind; nothing for an empty list.
    static const MenuProblem* mostUrgent(const std::vector<MenuProblem>& problems);
};

}  // namespace fenwarden
