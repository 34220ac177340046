#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "Platform/Identity/CodeIdentity.h"

namespace fenwarden {

// Answers about program files that cost disk work, each remembered in a
// small table under its own lock and re-validated by a stamp of the file:
// the "file:" keys of programs known only by their bytes, the desktop
// entries that name applications, and whether a path holds a system
// program. The lock is held only to look up and to store; two threads that
// miss on one file both compute and the later store wins.
//
// A stamp is the file's device, inode, size and the nanoseconds of its
// modification and change times: the change time moves with every write and
// cannot be set back, so rewriting a program in place with its old size and
// date still gives a new digest.
//
// Answers read at once (`Reading::atOnce`, for the packet path) read a
// program's metadata and its small manifest, never what grows with a file or
// a folder: a digest, the desktop entries and the Flatpak installation are
// then taken from memory, and where memory has no answer there is none.
class ProgramFiles {
public:
    // How far an answer may read: all it needs, or only what reading at once allows.
    enum class Reading { whole, atOnce };

    struct Stamp {
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t size = -1;
        int64_t modified = 0;  // nanoseconds since 1970
        int64_t changed = 0;   // nanoseconds since 1970

        bool operator==(const Stamp&) const = default;
        static Stamp of(const struct stat& status);
    };

    // The facts of an application: whether it carries a tunnel provider,
    // its team and its signer.
    struct AppSigning {
        bool carriesTunnelProvider = false;
        std::optional<std::string> team;
        std::optional<std::string> signer;

        bool operator==(const AppSigning&) const = default;
    };

    // The application that encloses a program, and its facts.
    struct Application {
        std::string bundle;
        AppSigning signing;

        bool operator==(const Application&) const = default;
    };

    static constexpr size_t fileKeyBound = 500;
    static constexpr size_t systemProgramBound = 2000;

    explicit ProgramFiles(platform::CodeIdentity::Anchors anchors);
    // Reads the standard anchors.
    static ProgramFiles& shared();

    const platform::CodeIdentity::Anchors& anchors() const { return anchorsInUse; }

    // The "file:" key of an open file with that status: remembered while
    // its stamp holds, else hashed (and remembered; past the bound the
    // memory starts again empty). Empty when a read fails or, at once, when
    // it is not remembered.
    std::optional<std::string> fileKey(int file, const struct stat& status, Reading reading = Reading::whole);

    // The identity of an open executable found at `path`, its "file:" key
    // taken from this memory.
    std::optional<platform::CodeIdentity> identity(int executable, const std::filesystem::path& path,
                                                   Reading reading = Reading::whole);

    // The application that encloses the program: this project's own program
    // is its "Info.json"; a root-owned desktop entry directly in a system
    // application folder whose TryExec or Exec program is this very file
    // gives its desktop-file id; a Flatpak program, the id under the system
    // installation that holds this very file. The application carries a
    // tunnel provider when its program is one.
    std::optional<Application> enclosingApplication(const platform::CodeIdentity& program,
                                                    const struct stat& executable);
    // The same read at once: empty where only the desktop entries or the
    // Flatpak installation could tell, else the application or its absence.
    std::optional<std::optional<Application>> enclosingApplicationAtOnce(const platform::CodeIdentity& program,
                                                                         const struct stat& executable);

    // Whether the file at `path` is a system program; remembered per path
    // while its stamp holds.
    bool isSystemProgram(const std::filesystem::path& path);

private:
    struct DesktopIndex {
        // The folders' stamps when the index was built (absent folders: none).
        std::vector<std::optional<Stamp>> folders;
        // Canonical program path to the desktop-file ids that start it.
        std::multimap<std::string, std::string> programs;
    };

    // The application's bundle identifier or its absence; empty (untold)
    // only when reading at once could not tell.
    using Bundle = std::optional<std::optional<std::string>>;

    std::optional<std::optional<Application>> enclosing(const platform::CodeIdentity& program,
                                                        const struct stat& executable, Reading reading);
    Bundle desktopApplication(const std::filesystem::path& program, const struct stat& executable, Reading reading);
    Bundle flatpakApplication(const std::filesystem::path& program, const struct stat& executable, Reading reading);
    std::vector<std::optional<Stamp>> applicationFolderStamps() const;
    DesktopIndex buildDesktopIndex(std::vector<std::optional<Stamp>> stamps) const;
    std::optional<std::filesystem::path> resolveProgram(const std::string& program) const;

    const platform::CodeIdentity::Anchors anchorsInUse;

    std::mutex fileKeysLock;
    std::map<std::pair<uint64_t, uint64_t>, std::pair<Stamp, std::string>> fileKeys;  // by (device, inode)

    std::mutex desktopLock;
    std::optional<DesktopIndex> desktopIndex;

    std::mutex systemProgramsLock;
    std::map<std::string, std::pair<std::optional<Stamp>, bool>> systemPrograms;  // by path
};

}  // namespace fenwarden
