#pragma once

// A temporary installation for identity tests: the test's own account stands
// in for root, "system/" for the system's program folders, "applications/"
// for its desktop entries and "flatpak/" for the Flatpak installation.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/Crypto/Crypto.h"
#include "Platform/Identity/CodeIdentity.h"

class ProgramFolders {
public:
    ProgramFolders() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fenwarden-programs-XXXXXX").string();
        if (::mkdtemp(pattern.data())) root = pattern;
        ::chmod(root.c_str(), 0755);
    }
    ~ProgramFolders() { std::filesystem::remove_all(root); }
    ProgramFolders(const ProgramFolders&) = delete;
    ProgramFolders& operator=(const ProgramFolders&) = delete;

    platform::CodeIdentity::Anchors anchors() const {
        return {::geteuid(), {root / "system"}, "TESTTEAM", {root / "applications"}, root / "flatpak"};
    }

    // Writes a file below the root with folders of mode 0755.
    std::filesystem::path file(const std::filesystem::path& relative, const std::string& contents,
                               mode_t mode = 0644) const {
        const auto path = folderFor(relative) / relative.filename();
        std::ofstream(path, std::ios::trunc) << contents;
        ::chmod(path.c_str(), mode);
        return path;
    }

    // A folder below the root, made with mode 0755 where missing.
    std::filesystem::path folderFor(const std::filesystem::path& relative) const {
        const auto folder = (root / relative).parent_path();
        std::filesystem::create_directories(folder);
        for (auto step = folder; step != root; step = step.parent_path()) ::chmod(step.c_str(), 0755);
        return folder;
    }

    static std::string fileKey(const std::filesystem::path& path) {
        return "file:" + platform::hexText(*platform::crypto::sha256OfFile(path));
    }

    std::filesystem::path root;
};
