/*
 * Tells which application a program file belongs to and whether a path holds a system program,
 * keeping digests, desktop entries and system answers in memory. `enclosing` asks the program's
 * own team first, then the desktop entries, then the Flatpak installation. A memory is looked up
 * under its lock, the disk work runs unlocked, and the result is stored under the lock again. Each
 * stamp is taken before the work it vouches for, so a change made meanwhile shows at the next
 * lookup. In the nested optionals an empty outer value means "could not tell" and an empty inner
 * one "known to be none".
 */
#include "FenwardenFilter/ProgramIdentity/ProgramFiles.h"

#include <fcntl.h>

#include "Platform/Storage/DesktopEntry.h"
#include "Platform/Storage/FileDescriptor.h"
#include "Platform/Storage/Files.h"

namespace fenwarden {

namespace {

constexpr std::string_view desktopSuffix = ".desktop";
constexpr std::string_view flatpakPrefix = "/app/";
constexpr size_t desktopEntryLimit = 64 * 1024;

// Where a desktop entry's bare program name is looked for.
const std::filesystem::path programFolders[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                                "/usr/bin",        "/sbin",           "/bin"};

// The seconds are widened before multiplying: 2 s and 5 ns give 2,000,000,005.
int64_t nanoseconds(const struct timespec& time) { return int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec; }


// Follows symbolic links, so the stamp is that of the target. A path that cannot be read has no
// stamp, and two such answers compare equal.
std::optional<ProgramFiles::Stamp> stampOfPath(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return ProgramFiles::Stamp::of(status);
}

// The text of a desktop entry that only the anchor account can change.
std::optional<std::string> trustedDesktopEntry(const std::filesystem::path& path,
                                               const platform::CodeIdentity::Anchors& anchors) {
    // A symbolic link as the last component is refused, and a FIFO under that name cannot block
    // the open.
    platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0) return std::nullopt;
    if (!platform::CodeIdentity::onlyAnchorCanChange(path, status, anchors)) return std::nullopt;
    // Reads through the descriptor already checked: a file renamed over the path after the check
    // is not the one read.
    return platform::readTextFile("/proc/self/fd/" + std::to_string(file.get()), desktopEntryLimit);
}

}  // namespace

ProgramFiles::Stamp ProgramFiles::Stamp::of(const struct stat& status) {
    return Stamp{uint64_t(status.st_dev), uint64_t(status.st_ino), int64_t(status.st_size),
                 nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
}

ProgramFiles::ProgramFiles(platform::CodeIdentity::Anchors anchors) : anchorsInUse(std::move(anchors)) {}

ProgramFiles& ProgramFiles::shared() {
    // Never freed: identities are asked for until the process ends.
    static ProgramFiles* const files = new ProgramFiles(platform::CodeIdentity::Anchors::standard());
    return *files;
}

std::optional<std::string> ProgramFiles::fileKey(int file, const struct stat& status, Reading reading) {
    const auto stamp = Stamp::of(status);
    const std::pair<uint64_t, uint64_t> name{stamp.device, stamp.inode};
    {
        std::lock_guard guard(fileKeysLock);
        const auto found = fileKeys.find(name);
        // A known inode with another size or time falls through and is hashed again; its entry is
        // then overwritten.
        if (found != fileKeys.end() && found->second.first == stamp) return found->second.second;
    }
    if (reading == Reading::atOnce) return std::nullopt;
    auto key = platform::CodeIdentity::hashKey(file);
    // A failed read is not remembered, so the next call tries again.
    if (!key) return std::nullopt;
    std::lock_guard guard(fileKeysLock);
    // Tested before the insert, so the table reaches 501 entries; the next store empties it and
    // leaves one.
    if (fileKeys.size() > fileKeyBound) fileKeys.clear();
    fileKeys[name] = {stamp, *key};
    return key;
}

std::optional<platform::CodeIdentity> ProgramFiles::identity(int executable, const std::filesystem::path& path,
                                                           Reading reading) {
    // The callback carries `reading` along, so an identity read at once never starts a hash
    // through `fileKey`.
    return platform::CodeIdentity::ofOpenFile(
        executable, path, anchorsInUse,
        [this, reading](int file, const struct stat& status) { return fileKey(file, status, reading); });
}

std::optional<ProgramFiles::Application> ProgramFiles::enclosingApplication(const platform::CodeIdentity& program,
                                                                            const struct stat& executable) {
    // The outer value is always there for a whole reading: both searches answer "could not tell"
    // only when reading at once.
    return *enclosing(program, executable, Reading::whole);
}

std::optional<std::optional<ProgramFiles::Application>> ProgramFiles::enclosingApplicationAtOnce(
    const platform::CodeIdentity& program, const struct stat& executable) {
    return enclosing(program, executable, Reading::atOnce);
}

std::optional<std::optional<ProgramFiles::Application>> ProgramFiles::enclosing(const platform::CodeIdentity& program,
                                                                                const struct stat& executable,
                                                                                Reading reading) {
    const AppSigning signing{program.isTunnelProvider, program.team, program.signer};
    if (program.team) {
        // An engaged outer value around an empty one: it is known that there is no application. A
        // plain `nullopt` here would say that it could not be told.
        if (!program.identifier) return std::optional<Application>();
        return Application{*program.identifier, signing};
    }
    // The Flatpak search follows only a definite "none" from the desktop entries. If these could
    // not tell, the whole answer stays open, as a later full reading may find an entry that takes
    // precedence.
    auto bundle = desktopApplication(program.path, executable, reading);
    if (bundle && !*bundle) bundle = flatpakApplication(program.path, executable, reading);
    if (!bundle) return std::nullopt;
    if (!*bundle) return std::optional<Application>();
    return Application{std::move(**bundle), signing};
}

// Gives the canonical path, links followed, of a program that exists. "/opt/x/run" is taken as it
// stands, "x/run" is refused because there is no folder to start from, and "run" is tried in each
// of `programFolders` in turn, where the first hit wins.
std::optional<std::filesystem::path> ProgramFiles::resolveProgram(const std::string& program) const {
    std::error_code error;
    if (program.find('/') != std::string::npos) {
        if (!program.starts_with('/')) return std::nullopt;
        auto canonical = std::filesystem::canonical(program, error);
        return error ? std::nullopt : std::optional(canonical);
    }
    for (const auto& folder : programFolders) {
        auto canonical = std::filesystem::canonical(folder / program, error);
        if (!error) return canonical;
    }
    return std::nullopt;
}

std::vector<std::optional<ProgramFiles::Stamp>> ProgramFiles::applicationFolderStamps() const {
    std::vector<std::optional<Stamp>> stamps;
    // One slot per folder, in the configured order, even for an absent folder, so a folder that
    // appears or vanishes changes the list too.
    for (const auto& folder : anchorsInUse.applicationFolders) stamps.push_back(stampOfPath(folder));
    return stamps;
}

ProgramFiles::DesktopIndex ProgramFiles::buildDesktopIndex(std::vector<std::optional<Stamp>> stamps) const {
    DesktopIndex index{std::move(stamps), {}};
    for (const auto& folder : anchorsInUse.applicationFolders) {
        std::error_code error;
        // A folder that cannot be opened only sets `error`; the loop then has no entries and the
        // next folder follows.
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            const auto name = entry.path().filename().string();
            // The second test drops a file named just ".desktop", whose id would be empty.
            // "org.example.App.desktop" gives "org.example.App".
            if (!name.ends_with(desktopSuffix) || name.size() == desktopSuffix.size()) continue;
            const auto text = trustedDesktopEntry(entry.path(), anchorsInUse);
            const auto parsed = text ? platform::DesktopEntry::parse(*text) : std::nullopt;
            if (!parsed) continue;
            const auto id = name.substr(0, name.size() - desktopSuffix.size());
            for (const auto& program : {parsed->tryExec, parsed->execProgram}) {
                if (!program) continue;
                if (auto resolved = resolveProgram(*program)) index.programs.emplace(resolved->string(), id);
            }
        }
    }
    return index;
}

ProgramFiles::Bundle ProgramFiles::desktopApplication(const std::filesystem::path& program,
                                                     const struct stat& executable, Reading reading) {
    auto stamps = applicationFolderStamps();
    std::vector<std::string> ids;
    {
        std::lock_guard guard(desktopLock);
        if (desktopIndex && desktopIndex->folders == stamps) {
            const auto [from, to] = desktopIndex->programs.equal_range(program.string());
            for (auto entry = from; entry != to; ++entry) ids.push_back(entry->second);
            // From here on, empty stamps mean that the memory has answered, even if it held no id
            // for this program. Without this the index would be rebuilt for each program that has
            // no entry.
            stamps.clear();
        }
    }
    if (!stamps.empty() && reading == Reading::atOnce) return std::nullopt;
    if (!stamps.empty()) {
        auto index = buildDesktopIndex(std::move(stamps));
        const auto [from, to] = index.programs.equal_range(program.string());
        // The ids are copied out before the index is moved into the shared field.
        for (auto entry = from; entry != to; ++entry) ids.push_back(entry->second);
        std::lock_guard guard(desktopLock);
        desktopIndex = std::move(index);
    }
    // The entry names the path; only the very file there counts, not one
    // that replaced the running program since.
    struct stat named {};
    if (ids.empty() || ::stat(program.c_str(), &named) != 0 || !platform::sameFile(named, executable))
        return std::optional<std::string>();
    // Equal keys keep their insertion order, so the entry from the earlier application folder
    // wins.
    return ids.front();
}

ProgramFiles::Bundle ProgramFiles::flatpakApplication(const std::filesystem::path& program,
                                                     const struct stat& executable, Reading reading) {
    const auto text = program.string();
    if (anchorsInUse.flatpakInstallation.empty() || !text.starts_with(flatpakPrefix)) {
        // Outside "/app/" the answer is a definite none, even at once; only a program under it
        // needs the folder walk.
        return std::optional<std::string>();
    }
    if (reading == Reading::atOnce) return std::nullopt;
    // "/app/bin/tool" becomes "bin/tool". The slash goes too, because joining an absolute path
    // would discard the folders before it.
    const auto inside = text.substr(flatpakPrefix.size());
    std::optional<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(anchorsInUse.flatpakInstallation / "app", error)) {
        const auto candidate = entry.path() / "current" / "active" / "files" / inside;
        struct stat status {};
        // The path is the same in every sandbox that has such a file, so the file itself must
        // match. Applications without that file are skipped here as well.
        if (::stat(candidate.c_str(), &status) != 0 || !platform::sameFile(status, executable)) continue;
        // Deduplicated files may be shared by two applications: then the
        // file names neither.
        if (found) return std::optional<std::string>();
        found = entry.path().filename().string();
    }
    return found;
}

bool ProgramFiles::isSystemProgram(const std::filesystem::path& path) {
    const auto stamp = stampOfPath(path);
    {
        std::lock_guard guard(systemProgramsLock);
        const auto found = systemPrograms.find(path.string());
        // An absent stamp is compared like any other: the answer for a missing file holds until
        // the file appears.
        if (found != systemPrograms.end() && found->second.first == stamp) return found->second.second;
    }
    const auto identity = platform::CodeIdentity::ofFile(path, anchorsInUse);
    const bool answer = identity && identity->isApple;
    std::lock_guard guard(systemProgramsLock);
    if (systemPrograms.size() > systemProgramBound) systemPrograms.clear();
    systemPrograms[path.string()] = {stamp, answer};
    return answer;
}

}  // namespace fenwarden
