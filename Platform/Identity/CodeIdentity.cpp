#include "Platform/Identity/CodeIdentity.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/xattr.h>

#include "Platform/Crypto/Crypto.h"
#include "Platform/Storage/BundleInfo.h"
#include "Platform/Storage/FileDescriptor.h"
#include "Platform/Storage/Files.h"
#include "Platform/Identity/FileDigestCache.h"

namespace platform {

namespace {

constexpr std::string_view manifestName = "Info.json";
constexpr std::string_view replacedSuffix = " (deleted)";

// The kernel's file capabilities: a little-endian header word whose top
// byte is the revision, then permitted and inheritable words.
constexpr uint32_t capabilityRevisionMask = 0xFF000000;
constexpr uint32_t capabilityRevision2 = 0x02000000;
constexpr uint32_t capabilityRevision3 = 0x03000000;
constexpr size_t capabilitySize2 = 20;
constexpr size_t capabilitySize3 = 24;
constexpr int networkAdministration = 12;  // CAP_NET_ADMIN

bool othersMayWrite(const struct stat& status) { return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// A file only the anchor account can change.
bool fileOnlyAnchorCanChange(const struct stat& status, const CodeIdentity::Anchors& anchors) {
    return S_ISREG(status.st_mode) && status.st_uid == anchors.owner && !othersMayWrite(status);
}

// Every folder from `file`'s own up to the root: owned by root or the anchor
// account, and writable by no one else, unless sticky (others may then add
// entries but not rename or remove the ones they do not own).
bool foldersOnlyAnchorCanChange(const std::filesystem::path& file, const CodeIdentity::Anchors& anchors) {
    auto folder = file.parent_path();
    while (true) {
        struct stat status {};
        if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
        if (status.st_uid != 0 && status.st_uid != anchors.owner) return false;
        if (othersMayWrite(status) && !(status.st_mode & S_ISVTX)) return false;
        auto parent = folder.parent_path();
        if (parent == folder) return true;
        folder = std::move(parent);
    }
}

bool isInsideAny(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders) {
    for (const auto& folder : folders) {
        auto relative = path.lexically_relative(folder);
        if (!relative.empty() && *relative.begin() != ".." && relative != ".") return true;
    }
    return false;
}

// The manifest beside a program that only the anchor account can change, when
// it too is only the anchor account's to change.
std::optional<BundleInfo> trustedManifest(const std::filesystem::path& executable,
                                          const CodeIdentity::Anchors& anchors) {
    auto manifest = executable.parent_path() / manifestName;
    FileDescriptor file(::open(manifest.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !fileOnlyAnchorCanChange(status, anchors))
        return std::nullopt;
    return BundleInfo::read("/proc/self/fd/" + std::to_string(file.get()));
}

uint32_t littleEndianWord(ByteSpan bytes, size_t offset) {
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
           uint32_t(bytes[offset + 3]) << 24;
}

bool fileCarriesNetworkAdministration(int executable) {
    uint8_t value[64];
    const ssize_t length = ::fgetxattr(executable, "security.capability", value, sizeof(value));
    return length > 0 && CodeIdentity::permitsNetworkAdministration(ByteSpan(value, size_t(length)));
}


// Where the kernel's name of the open executable stands in the file system:
// the name itself when it names that file; for a system program replaced by
// an upgrade since it started (" (deleted)"), the place it was started from,
// when that place is only root's. Empty otherwise.
std::optional<std::filesystem::path> trustedPlace(const std::filesystem::path& path, const struct stat& opened,
                                                  const CodeIdentity::Anchors& anchors) {
    if (!path.is_absolute()) return std::nullopt;
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && sameFile(named, opened)) return path;
    const std::string text = path.string();
    if (!text.ends_with(replacedSuffix) || opened.st_nlink != 0 || !fileOnlyAnchorCanChange(opened, anchors))
        return std::nullopt;
    std::filesystem::path started(text.substr(0, text.size() - replacedSuffix.size()));
    if (!isInsideAny(started, anchors.systemFolders)) return std::nullopt;
    return started;
}

// The identity of the open executable `executable`, found at `path`. The
// facts about ownership are taken from the open file, and the path is
// believed only when it still names that same file.
std::optional<CodeIdentity> identify(int executable, std::filesystem::path path, const CodeIdentity::Anchors& anchors,
                                     const CodeIdentity::FileKey& fileKey) {
    struct stat opened {};
    if (::fstat(executable, &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;

    CodeIdentity identity;
    const auto place = trustedPlace(path, opened, anchors);
    identity.path = place ? *place : std::move(path);
    identity.onlyRootCanChange = place && CodeIdentity::onlyAnchorCanChange(*place, opened, anchors);
    if (identity.onlyRootCanChange) {
        if (auto manifest = trustedManifest(identity.path, anchors)) {
            identity.identifier = manifest->bundleIdentifier;
            identity.team = anchors.teamIdentifier;
        }
        // A program of this project carries its team, not the system's mark.
        identity.isApple = !identity.team && isInsideAny(identity.path, anchors.systemFolders);
        if (identity.isApple) identity.identifier = identity.path.filename().string();
    }
    identity.isTunnelProvider = fileCarriesNetworkAdministration(executable);
    if (identity.team) {
        identity.signer = *identity.team;
    } else if (identity.isApple) {
        identity.signer = "apple";
    } else {
        auto key = fileKey ? fileKey(executable, opened) : CodeIdentity::hashKey(executable);
        if (!key) return std::nullopt;
        identity.signer = std::move(*key);
    }
    return identity;
}

std::filesystem::path processExecutablePath(const std::string& processFolder) {
    std::error_code error;
    auto path = std::filesystem::read_symlink(processFolder + "/exe", error);
    return error ? std::filesystem::path() : path;
}

bool processAlive(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

std::optional<CodeIdentity> identifyProcess(const std::string& processFolder, int pidfd,
                                            const CodeIdentity::Anchors& anchors) {
    FileDescriptor executable(::open((processFolder + "/exe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!executable) return std::nullopt;
    auto path = processExecutablePath(processFolder);
    // The pid named the pinned process when the executable was opened only if
    // that process is still there now: a pid is not reused before its
    // process is gone.
    if (pidfd >= 0 && !processAlive(pidfd)) return std::nullopt;
    return identify(executable.get(), std::move(path), anchors, {});
}

}  // namespace

const CodeIdentity::Anchors& CodeIdentity::Anchors::standard() {
    static const Anchors* const anchors =
        new Anchors{0,
                    {"/usr", "/bin", "/sbin", "/lib"},
                    std::string(ownTeamIdentifier()),
                    {"/usr/share/applications", "/usr/local/share/applications"},
                    "/var/lib/flatpak"};
    return *anchors;
}

std::optional<CodeIdentity> CodeIdentity::ofSelf(const Anchors& anchors) {
    return identifyProcess("/proc/self", -1, anchors);
}

std::optional<CodeIdentity> CodeIdentity::ofProcess(pid_t pid, int pidfd, const Anchors& anchors) {
    if (pid <= 0) return std::nullopt;
    return identifyProcess("/proc/" + std::to_string(pid), pidfd, anchors);
}

std::optional<CodeIdentity> CodeIdentity::ofFile(const std::filesystem::path& executable, const Anchors& anchors) {
    std::error_code error;
    auto path = std::filesystem::canonical(executable, error);
    if (error) return std::nullopt;
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) return std::nullopt;
    return identify(file.get(), std::move(path), anchors, {});
}

std::optional<CodeIdentity> CodeIdentity::ofOpenFile(int executable, std::filesystem::path path, const Anchors& anchors,
                                                     const FileKey& fileKey) {
    return identify(executable, std::move(path), anchors, fileKey);
}

// Hashing a large executable takes long; each version of a file is hashed once.
std::optional<std::string> CodeIdentity::hashKey(int executable) {
    const auto digest = FileDigestCache::shared().digestOf(executable);
    return digest ? std::optional("file:" + *digest) : std::nullopt;
}

bool CodeIdentity::permitsNetworkAdministration(ByteSpan capabilities) {
    if (capabilities.size() < 8) return false;
    const uint32_t revision = littleEndianWord(capabilities, 0) & capabilityRevisionMask;
    const bool wellFormed = (revision == capabilityRevision2 && capabilities.size() == capabilitySize2) ||
                            (revision == capabilityRevision3 && capabilities.size() == capabilitySize3);
    return wellFormed && (littleEndianWord(capabilities, 4) >> networkAdministration & 1) != 0;
}

bool CodeIdentity::onlyAnchorCanChange(const std::filesystem::path& file, const struct stat& status,
                                       const Anchors& anchors) {
    return fileOnlyAnchorCanChange(status, anchors) && foldersOnlyAnchorCanChange(file, anchors);
}

std::string_view CodeIdentity::ownTeamIdentifier() { return FENWARDEN_TEAM_IDENTIFIER; }

}  // namespace platform
