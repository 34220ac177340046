#pragma once

// The identity the filter gives the program that a file chosen by the user
// stands for: a desktop entry or an executable.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Identity/CodeIdentity.h"

namespace fenwarden {

struct ChosenPrograms {
    // Where chosen files are resolved.
    struct Places {
        // Root-owned desktop entries directly in its application folders are
        // named by their desktop-file id, and programs of its system folders
        // or beside this project's manifest by their identifier, as the
        // filter names them.
        platform::CodeIdentity::Anchors anchors{};
        // Folders of Flatpak's exported desktop entries.
        std::vector<std::filesystem::path> flatpakExports{};
        std::vector<std::filesystem::path> searchPath{};  // PATH

        static Places standard();
    };

    // A root-owned desktop entry directly in a system application folder:
    // its desktop-file id; a Flatpak export: its application id; another
    // desktop entry: the name of its "Exec" program, found through PATH; an
    // executable file: its name. A program's name is what the filter matches
    // it by: a system program's file name ("wget"), the identifier of one of
    // this project's installed programs, else its absolute path. Links are
    // resolved. Anything else, a broken entry or a missing program among
    // them, has none.
    static std::optional<std::string> identity(const std::filesystem::path& item, const Places& places);
};

}  // namespace fenwarden
