#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// What a desktop entry (".desktop" file) says about the program it starts:
// the keys of its "[Desktop Entry]" group only. A key given twice takes its
// last value.
struct DesktopEntry {
    std::optional<std::string> tryExec{};  // "TryExec"
    // The program of "Exec": its first argument, quotes and escapes removed.
    std::optional<std::string> execProgram{};
    std::optional<std::string> name{};  // "Name"
    // "Name[<locale>]" by locale ("de", "pt_BR"); only valid UTF-8 names.
    std::map<std::string, std::string, std::less<>> localizedNames{};
    std::optional<std::string> icon{};  // "Icon": a theme icon's name or a path
    // "Hidden=true": the entry counts as deleted.
    bool hidden = false;

    // The name for `language` ("pt-BR", "pt_BR" or "pt"): "Name[pt_BR]",
    // "Name[pt]", then "Name"; empty when none is valid UTF-8 and non-empty.
    std::optional<std::string> nameFor(std::string_view language) const;

    bool operator==(const DesktopEntry&) const = default;

    // Empty when the text has no "[Desktop Entry]" group.
    static std::optional<DesktopEntry> parse(std::string_view text);
    // The first argument of an "Exec" command line; empty when it is empty
    // or a quote is left open.
    static std::optional<std::string> firstArgument(std::string_view commandLine);
};

}  // namespace platform
