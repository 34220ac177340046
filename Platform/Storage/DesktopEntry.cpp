/*
 * Reads desktop entries line by line and answers questions about them. Parsing keeps the raw name
 * and its translations apart, and the choice between them is made later, when a language is asked
 * for. The program of a command line is cut out by a small scanner of its own, which parsing calls
 * for the "Exec" key.
 */
#include "Platform/Storage/DesktopEntry.h"

#include <algorithm>

#include "Platform/Text/Text.h"

namespace platform {

namespace {

constexpr std::string_view mainGroup = "[Desktop Entry]";

// Carriage returns count as blanks, so files with CRLF line ends parse like others.
std::string_view trimmed(std::string_view text) {
    const auto start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

// Null, empty and invalid names all count as absent, which lets the lookup move on to its next
// candidate.
std::optional<std::string> usableName(const std::string* name) {
    if (!name || name->empty() || !text::isValidUTF8(*name)) return std::nullopt;
    return *name;
}

}  // namespace

std::optional<std::string> DesktopEntry::nameFor(std::string_view language) const {
    // Cuts an encoding or modifier first, then unifies the separator: "pt-BR.UTF-8" becomes
    // "pt_BR", and the language alone "pt".
    std::string locale(language.substr(0, language.find_first_of(".@")));
    std::replace(locale.begin(), locale.end(), '-', '_');
    const std::string languageOnly = locale.substr(0, locale.find('_'));
    for (const auto& key : {locale, languageOnly}) {
        const auto found = localizedNames.find(key);
        if (auto usable = usableName(found == localizedNames.end() ? nullptr : &found->second)) return usable;
    }
    return usableName(name ? &*name : nullptr);
}

std::optional<std::string> DesktopEntry::firstArgument(std::string_view commandLine) {
    commandLine = trimmed(commandLine);
    if (commandLine.empty()) return std::nullopt;
    if (commandLine.front() != '"') {
        const auto end = commandLine.find_first_of(" \t");
        // Without a blank `end` is npos, and substr then takes the whole rest.
        return std::string(commandLine.substr(0, end));
    }
    std::string argument;
    for (size_t at = 1; at < commandLine.size(); ++at) {
        const char c = commandLine[at];
        // The closing quote ends the argument and what follows is ignored: `"/opt/my app/run" %U`
        // gives `/opt/my app/run`.
        if (c == '"') return argument.empty() ? std::nullopt : std::optional(argument);
        if (c == '\\') {
            // A backslash makes the next character literal, so `\"` does not close the quote. One
            // at the very end has nothing to escape and leaves the quote open.
            if (++at == commandLine.size()) return std::nullopt;
            argument.push_back(commandLine[at]);
        } else {
            argument.push_back(c);
        }
    }
    return std::nullopt;
}

std::optional<DesktopEntry> DesktopEntry::parse(std::string_view text) {
    std::optional<DesktopEntry> entry;
    bool inMainGroup = false;
    size_t at = 0;
    while (at < text.size()) {
        // The last line may lack a newline; min then ends it at the end of the text.
        const auto end = std::min(text.find('\n', at), text.size());
        const auto line = trimmed(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inMainGroup = line == mainGroup;
            // A repeated main group adds to the same entry instead of starting afresh. The entry
            // therefore exists whenever inMainGroup is true, which the dereferences below rely on.
            if (inMainGroup && !entry) entry = DesktopEntry{};
            continue;
        }
        if (!inMainGroup) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const auto key = trimmed(line.substr(0, equals));
        const auto value = trimmed(line.substr(equals + 1));
        // An empty value is passed over, so it does not overwrite an earlier one.
        if (key == "TryExec" && !value.empty()) {
            entry->tryExec = std::string(value);
        } else if (key == "Exec") {
            entry->execProgram = firstArgument(value);
        } else if (key == "Name") {
            entry->name = std::string(value);
        } else if (key == "Icon" && !value.empty()) {
            entry->icon = std::string(value);
        } else if (key == "Hidden") {
            entry->hidden = value == "true";
        } else if (key.starts_with("Name[") && key.ends_with("]")) {
            // Drops the five characters of "Name[" and the closing bracket: "Name[de]" has 8
            // characters, so 2 are taken from position 5, "de".
            entry->localizedNames[std::string(key.substr(5, key.size() - 6))] = std::string(value);
        }
    }
    return entry;
}

}  // namespace platform
