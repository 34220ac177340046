#pragma once

// The update window's model: one check and what follows it. The driver sets
// the phase, the fields and the callbacks; the window observes it and hands
// the user's answers to the callbacks. Main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/Updates/UpdateFramework.h"
#include "Platform/Observation/ObservableObject.h"
#include "Platform/Observation/Published.h"

namespace fenwarden {

class UpdateState final : public platform::ObservableObject {
public:
    struct Phase {
        enum class Kind { checking, found, downloading, installing, upToDate, blocked, failed };

        Kind kind = Kind::checking;
        // Of `failed`, ready for display; the text may be empty.
        std::string title{};
        std::string text{};

        static Phase failed(std::string title, std::string text) { return {Kind::failed, std::move(title), std::move(text)}; }
        bool operator==(const Phase&) const = default;
    };

    // `currentVersion`: the installed version's display text.
    explicit UpdateState(std::string currentVersion);

    platform::Published<Phase> phase{*this, Phase{}};
    platform::Published<std::string> newVersion{*this, ""};
    const std::string currentVersion;
    // Plain text, its tags already removed.
    platform::Published<std::optional<std::string>> notes{*this, std::nullopt};
    platform::Published<uint64_t> expected{*this, 0};
    platform::Published<uint64_t> received{*this, 0};

    std::function<void(UpdateChoice)> choose;
    std::function<void()> acknowledge;
    std::function<void()> cancel;
    std::function<void()> allow;
};

// One line of the release notes as the window shows it: a bullet item's text
// without its mark, or the line as it stands.
struct NoteLine {
    bool bullet = false;
    std::string text;
    bool operator==(const NoteLine&) const = default;
};

// The notes split at every kind of line break, each line trimmed of spaces
// and tabs, empty ones left out; a line led by "•", "-", "–", "*" or "◦" is a
// bullet item.
std::vector<NoteLine> releaseNoteLines(std::string_view notes);

}  // namespace fenwarden
