#pragma once

// A program as the pages show it, and a program of the secure connection
// with the user's decision about it.

#include <filesystem>
#include <optional>
#include <string>

#include "Fenwarden/Core/ProgramIconSource.h"
#include "Fenwarden/Core/RecordSupport.h"
#include "FenwardenRules/Configuration/SecureConnectionApp.h"

namespace fenwarden {

struct ProgramItem {
    std::string name{};    // display name
    std::string bundle{};  // the program's identity as the filter names it
    std::optional<std::string> file{};
    std::optional<std::string> note{};  // a second line under the name

    const std::string& id() const { return bundle; }

    // Looked up once per identity and kept until the program names learn
    // new facts about the program: an icon changed on disk shows after a
    // restart.
    ProgramIconSource icon() const;
    // What the pages reveal or open: the program's application (its desktop
    // entry), else its file.
    std::optional<std::filesystem::path> url() const;

    bool operator==(const ProgramItem&) const = default;
};

// Where the icon of the program `bundle` (file `file`) comes from, without
// the cache.
ProgramIconSource findProgramIcon(const std::string& bundle, const std::optional<std::string>& file);

struct SecureConnectionItem {
    ProgramItem program{};
    SecureConnectionApp::State state = SecureConnectionApp::State::proposed;

    const std::string& id() const { return program.bundle; }

    bool operator==(const SecureConnectionItem&) const = default;
};

}  // namespace fenwarden

template <>
struct std::hash<fenwarden::ProgramItem> {
    size_t operator()(const fenwarden::ProgramItem& item) const noexcept {
        return fenwarden::hashFields(item.name, item.bundle, item.file, item.note);
    }
};

template <>
struct std::hash<fenwarden::SecureConnectionItem> {
    size_t operator()(const fenwarden::SecureConnectionItem& item) const noexcept {
        return fenwarden::hashFields(item.program, item.state);
    }
};
