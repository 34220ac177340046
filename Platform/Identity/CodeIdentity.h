#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "Platform/Data/Bytes.h"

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
        // Folders of the system's desktop entries, whose root-owned entries
        // name applications.
        std::vector<std::filesystem::path> applicationFolders;
        // The system installation of Flatpak applications.
        std::filesystem::path flatpakInstallation;

        static const Anchors& standard();
    };

    // The executable, links resolved.
    std::filesystem::path path;
    // The bundle identifier ("CFBundleIdentifier") of this project's
    // installed programs, read from the "Info.json" beside the executable;
    // a system program's file name; absent for every other program.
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
    // The executable's file capabilities permit CAP_NET_ADMIN: it may set up
    // tunnels and routes, as only VPN programs need to. Only root can set
    // file capabilities.
    bool isTunnelProvider = false;

    bool operator==(const CodeIdentity&) const = default;

    // Gives the "file:" key of an open executable, e.g. from a memory of
    // earlier digests; empty when the file cannot be read.
    using FileKey = std::function<std::optional<std::string>(int executable, const struct stat& status)>;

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
    // The identity of an executable already open for reading, as the kernel
    // names it at `path` (a path ending in " (deleted)" names a file replaced
    // since it was started). Facts come from the open file; the path is
    // believed only where it still names that file. Without `fileKey` the
    // file is hashed here.
    static std::optional<CodeIdentity> ofOpenFile(int executable, std::filesystem::path path,
                                                  const Anchors& anchors = Anchors::standard(),
                                                  const FileKey& fileKey = {});

    // The "file:" key of an open file: the SHA-256 of its bytes.
    static std::optional<std::string> hashKey(int executable);
    // Whether a "security.capability" value (revision 2 or 3) permits
    // CAP_NET_ADMIN; false for any other value.
    static bool permitsNetworkAdministration(ByteSpan capabilities);
    // The file and its folders up to the root are the anchor account's alone
    // to change.
    static bool onlyAnchorCanChange(const std::filesystem::path& file, const struct stat& status,
                                    const Anchors& anchors);

    // The team identifier of this project's builds (a build setting).
    static std::string_view ownTeamIdentifier();
};

}  // namespace platform
