/*
 * Starts the program at login through a desktop entry in the user's autostart folder. Only the two
 * paths are held in memory: `status` reads the entry anew on each call, so a change made to it
 * from outside shows up. `registerItem` writes the program's path that `status` later parses and
 * compares, so the two must stay in step.
 */
#include "Fenwarden/PlatformUI/XDGLoginItem.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "Platform/Storage/DesktopEntry.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/Paths.h"

namespace fenwarden {

namespace {

// A path as one argument of an Exec line: quoted, with the characters that
// are special inside quotes escaped.
std::string execArgument(const std::string& path) {
    // For example, /opt/a$b becomes "/opt/a\$b", and a path with spaces stays one argument.
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::filesystem::path userAutostartFolder() {
    const char* configured = std::getenv("XDG_CONFIG_HOME");
    // An empty or relative XDG_CONFIG_HOME is passed over in favour of $HOME/.config.
    if (configured && *configured == '/') return std::filesystem::path(configured) / "autostart";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / ".config" / "autostart";
}

}  // namespace

XDGLoginItem::XDGLoginItem(std::filesystem::path autostartFolder, std::filesystem::path program)
    : folder(std::move(autostartFolder)), program(std::move(program)) {}

XDGLoginItem& XDGLoginItem::shared() {
    // Never deleted, so the reference stays valid until the process ends.
    static auto* item = new XDGLoginItem(userAutostartFolder(), platform::Paths::shared().executable());
    return *item;
}

LoginItem::Status XDGLoginItem::status() const {
    std::error_code error;
    if (!std::filesystem::exists(entryFile(), error)) return Status::notRegistered;
    const auto text = platform::readTextFile(entryFile());
    const auto entry = text ? platform::DesktopEntry::parse(*text) : std::nullopt;
    // An entry that can't be read or parsed, is hidden or runs another path counts as disabled,
    // not as missing.
    if (!entry || entry->hidden || entry->execProgram != program.string()) return Status::disabled;
    return Status::enabled;
}

bool XDGLoginItem::registerItem() {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Fenwarden\n"
                              "Exec=" + execArgument(program.string()) + "\n"
                              "X-GNOME-Autostart-enabled=true\n";
    return platform::writeFileAtomically(entryFile(), entry, 0644);
}

bool XDGLoginItem::unregisterItem() { return platform::removeFile(entryFile()); }

}  // namespace fenwarden
