#pragma once

// What a second start of the application hands to the running instance
// before it ends: the files it was asked to open, or, without any, a reopen.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenwarden {

struct InstanceMessage {
    // Absolute paths; none asks the running instance to reopen.
    std::vector<std::string> files;

    bool operator==(const InstanceMessage&) const = default;

    // Longer messages are refused whole.
    static constexpr size_t maximumSize = 64 * 1024;

    // One JSON object on one line, ending in "\n".
    std::string encoded() const;
    // The message of exactly one such line; none for anything else.
    static std::optional<InstanceMessage> decode(std::string_view line);
};

}  // namespace fenwarden
