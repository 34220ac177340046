#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace platform {

// Who made a program, as far as Linux can tell. The trust anchor is a
// root-owned installation: a program that only root can change is as
// trustworthy as the system; anything else is known only by the hash of its
// bytes.
//
//     auto self = platform::CodeIdentity::ofSelf();
//     auto peer = platform::CodeIdentity::ofProcess(pid, pidfd);  // pinned by the pidfd
//     if (peer && peer->team == platform::CodeIdentity::ownTeamIdentifier()) ...
struct CodeIdentity {
    // Where identities are anchored. Tests move the anchors into a folder of
    // their own; programs use `standard()`.
    struct Anchors {
        // The account whose files count as the system's own (root).
        uid_t owner = 0;
        // Folders whose root-owned programs are the operating system's.
        std::vector<std::filesystem::path> systemFolders;
        // The team identifier that this project's installed programs carry.
        std::string teamIdentifier;

        static const Anchors& standard();
    };

    // The executable, links resolved.
    std::filesystem::path path;
    // The bundle identifier ("CFBundleIdentifier") of this project's
    // installed programs, read from the "Info.json" beside the executable;
    // absent for every other program.
    std::optional<std::string> identifier;
    // The build's team identifier, for this project's installed programs
    // only: a program that only root can change, beside an "Info.json" that
    // only root can change.
    std::optional<std::string> team;
    // The signer text: the team when there is one; "apple" for a system
    // program; else "file:" and the lower-case hexadecimal SHA-256 of the
    // executable.
    std::string signer;
    // A system program ("signed by the operating system's maker"): owned by
    // root, writable by no one else, under /usr, /bin, /sbin or /lib.
    bool isApple = false;
    // The executable, its folders up to the root and, for a team, its
    // "Info.json" are owned by root and no one else can change them (a folder
    // that others may write counts when it is sticky).
    bool onlyRootCanChange = false;

    bool operator==(const CodeIdentity&) const = default;

    // The identity of the running process.
    static std::optional<CodeIdentity> ofSelf(const Anchors& anchors = Anchors::standard());
    // The identity of the process `pid`. With a pidfd of that process (taken
    // when the process was first seen) the answer is empty, rather than
    // another program's, when the pid was reused meanwhile.
    static std::optional<CodeIdentity> ofProcess(pid_t pid, int pidfd = -1,
                                                 const Anchors& anchors = Anchors::standard());
    // The identity of an executable file; empty when it cannot be read.
    static std::optional<CodeIdentity> ofFile(const std::filesystem::path& executable,
                                              const Anchors& anchors = Anchors::standard());

    // The team identifier of this project's builds (a build setting).
    static std::string_view ownTeamIdentifier();
};

}  // namespace platform
