#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// What a desktop entry (".desktop" file) says about the program it starts:
// the keys of its "[Desktop Entry]" group only; localised keys are ignored.
struct DesktopEntry {
    std::optional<std::string> tryExec;  // "TryExec"
    // The program of "Exec": its first argument, quotes and escapes removed.
    std::optional<std::string> execProgram;

    bool operator==(const DesktopEntry&) const = default;

    // Empty when the text has no "[Desktop Entry]" group.
    static std::optional<DesktopEntry> parse(std::string_view text);
    // The first argument of an "Exec" command line; empty when it is empty
    // or a quote is left open.
    static std::optional<std::string> firstArgument(std::string_view commandLine);
};

}  // namespace platform
