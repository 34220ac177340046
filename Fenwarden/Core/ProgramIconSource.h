#pragma once

// Where a program's icon comes from. Plain C++ so the choice is tested
// without a display; PlatformUI turns a source into an image.

#include <string>

namespace fenwarden {

struct ProgramIconSource {
    enum class Kind {
        entryIcon,           // a desktop entry's "Icon": a theme name or an absolute path
        file,                // the icon the desktop shows for a file
        secureConnection,    // the system's own VPN
        genericApplication,  // nothing better known
    };

    Kind kind = Kind::genericApplication;
    std::string value{};  // the icon name or path, or the file; empty otherwise

    bool operator==(const ProgramIconSource&) const = default;
};

}  // namespace fenwarden
