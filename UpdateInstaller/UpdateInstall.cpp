#include "UpdateInstaller/UpdateInstall.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Crypto/Crypto.h"
#include "Platform/Data/JSON.h"
#include "Platform/Storage/BundleInfo.h"
#include "Platform/Storage/FileDescriptor.h"
#include "Platform/Storage/Files.h"
#include "UpdateInstaller/UpdateFeed.h"

namespace fenwarden {
namespace {

namespace fs = std::filesystem;
using Outcome = UpdateInstall::Outcome;
using Result = UpdateInstall::Result;

constexpr size_t maxListing = size_t(16) << 20;
constexpr size_t maxKeyBytes = 4096;
constexpr size_t maxManifestBytes = 65536;
// The installation's manifest, whose build the next update is compared with.
constexpr std::string_view manifestFile = "bin/Info.json";

Result failed(Outcome outcome, std::string reason) { return {outcome, std::move(reason)}; }

// A file only root may change: a key or manifest that another account could
// write would let that account choose what root installs.
bool ownedByRootAlone(const struct stat& status) {
    return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens a regular file without following a link at its last component and
// without waiting on a FIFO; -1 for anything else.
int openRegular(int folder, const char* name) {
    const int descriptor = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return -1;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// Copies the regular file `name` of `folder` to the new file `target`;
// answers its size, or none when it is no regular file, cannot be read or is
// longer than `limit`.
std::optional<uint64_t> copyBounded(int folder, const char* name, uint64_t limit, const fs::path& target) {
    platform::FileDescriptor source(openRegular(folder, name));
    if (source.get() < 0) return std::nullopt;
    platform::FileDescriptor copy(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (copy.get() < 0) return std::nullopt;
    std::array<uint8_t, 65536> buffer;
    uint64_t total = 0;
    while (true) {
        const ssize_t count = ::read(source.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        total += uint64_t(count);
        if (total > limit) return std::nullopt;
        if (!platform::writeAll(copy.get(), platform::ByteSpan(buffer.data(), size_t(count)))) return std::nullopt;
    }
    if (::fsync(copy.get()) != 0) return std::nullopt;
    return total;
}

// Reads a file that root alone may change (when asked to insist on it).
std::optional<std::string> readTrusted(const fs::path& path, size_t limit, bool requireRoot) {
    platform::FileDescriptor file(openRegular(AT_FDCWD, path.c_str()));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0) return std::nullopt;
    if (requireRoot && !ownedByRootAlone(status)) return std::nullopt;
    if (uint64_t(status.st_size) > limit) return std::nullopt;
    std::string contents(size_t(status.st_size), '\0');
    size_t done = 0;
    while (done < contents.size()) {
        const ssize_t count = ::read(file.get(), contents.data() + done, contents.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return std::nullopt;
        done += size_t(count);
    }
    return contents;
}

struct ToolRun {
    int status = -1;
    std::string output;  // standard output, bounded
};

// Runs a program by its full path with a fixed environment; never a shell.
ToolRun runTool(const std::vector<std::string>& arguments) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    // Its warnings would mix with the listing; the exit status tells failure.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char locale[] = "LC_ALL=C";
    char* environment[] = {path, locale, nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    ToolRun run;
    std::array<char, 65536> buffer;
    while (true) {
        const ssize_t count = ::read(pipe[0], buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        // Past the bound the listing is refused; the rest is drained so the
        // program can end.
        if (run.output.size() <= maxListing) run.output.append(buffer.data(), size_t(count));
    }
    ::close(pipe[0]);
    if (spawned != 0) return {};
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Every member of a verbose listing is a regular file or a folder without
// set-id or sticky bits. GNU tar escapes control characters in names, so
// each member is one line, its type and modes first.
std::optional<std::string> listingProblem(const std::string& listing) {
    if (listing.size() > maxListing) return "the archive lists too many members";
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        const std::string_view line(listing.data() + start, end - start);
        start = end + 1;
        if (line.size() < 10) return "the archive's listing is unreadable";
        if (line[0] != '-' && line[0] != 'd') return "the archive holds a link, device or other special file";
        if (line.substr(1, 9).find_first_of("sStT") != std::string_view::npos) {
            return "the archive holds a file with set-id or sticky bits";
        }
    }
    return std::nullopt;
}

struct StagedFile {
    fs::path relative;
    bool executable = false;
};

// What the unpacked tree holds, checked again on the files themselves.
std::optional<std::vector<StagedFile>> stagedFiles(const fs::path& root, std::string& why) {
    std::vector<StagedFile> files;
    std::error_code error;
    for (fs::recursive_directory_iterator walk(root, error), end; !error && walk != end; walk.increment(error)) {
        const fs::path relative = walk->path().lexically_relative(root);
        struct stat status {};
        if (::lstat(walk->path().c_str(), &status) != 0) {
            why = "cannot read the unpacked " + relative.string();
            return std::nullopt;
        }
        const bool folder = S_ISDIR(status.st_mode);
        if (!folder && !(S_ISREG(status.st_mode) && status.st_nlink == 1)) {
            why = "the archive holds a link or special file: " + relative.string();
            return std::nullopt;
        }
        if (status.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) {
            why = "the archive holds a set-id file: " + relative.string();
            return std::nullopt;
        }
        if (!UpdateInstall::placeAllowed(relative.string(), folder)) {
            why = "the archive holds a file outside the installation: " + relative.string();
            return std::nullopt;
        }
        if (!folder) files.push_back({relative, (status.st_mode & S_IXUSR) != 0});
    }
    if (error) {
        why = "cannot walk the unpacked archive: " + error.message();
        return std::nullopt;
    }
    if (files.empty()) why = "the archive holds no file";
    if (files.empty()) return std::nullopt;
    return files;
}

// The update must bring its own manifest, naming the build the signed feed
// offers: an update that left the installed one behind could be installed
// again over a newer build.
std::optional<std::string> manifestProblem(const fs::path& staging, const std::vector<StagedFile>& files,
                                           const std::string& build) {
    const fs::path manifest(manifestFile);
    const bool brought =
        std::any_of(files.begin(), files.end(), [&](const StagedFile& file) { return file.relative == manifest; });
    if (!brought) return "the archive holds no " + manifest.string();
    const auto text = platform::readTextFile(staging / manifest, maxManifestBytes);
    const auto json = text ? platform::parseJSON(*text) : std::nullopt;
    const auto info = json ? platform::BundleInfo::fromJSON(*json) : std::nullopt;
    if (!info || !info->bundleVersion || !isBuild(*info->bundleVersion) ||
        compareBuilds(*info->bundleVersion, build) != 0) {
        return "the archive's " + manifest.string() + " does not name build " + build;
    }
    return std::nullopt;
}

// Puts the staged files in place all together. Each new file is first
// written beside its target; then every target in turn is kept under a hard
// link and replaced by a rename, so each path holds its old or its new file
// at every moment. When a step fails, every file already replaced is put
// back, and what was made for the update goes, before the installation runs
// again.
class Replacement {
public:
    Replacement() = default;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement() { undo(); }

    // Writes the new file beside `target`, making the folders on its way.
    bool stage(const fs::path& staged, const fs::path& target, bool executable, std::string& why) {
        if (!makeFolders(target.parent_path(), why)) return false;
        std::string temporary = (target.parent_path() / ".fenwarden-update.XXXXXX").string();
        platform::FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
        if (file.get() >= 0) files.push_back({target, temporary, {}, false});
        const auto contents = platform::readFile(staged, size_t(1) << 31);
        if (file.get() >= 0 && contents && platform::writeAll(file.get(), *contents) &&
            ::fchmod(file.get(), executable ? 0755 : 0644) == 0 && ::fsync(file.get()) == 0) {
            return true;
        }
        why = "cannot write the new " + target.string();
        return false;
    }

    // Swaps every staged file in; on a failure puts the old ones back.
    bool swap(std::string& why) {
        for (auto& file : files) {
            if (!keep(file) || ::rename(file.fresh.c_str(), file.target.c_str()) != 0) {
                why = "cannot replace " + file.target.string() + "; the installed files are put back";
                return false;
            }
            file.swapped = true;
        }
        for (const auto& file : files) {
            if (!file.kept.empty()) ::unlink(file.kept.c_str());
        }
        files.clear();
        madeFolders.clear();
        return true;
    }

private:
    struct File {
        fs::path target;
        fs::path fresh;  // the new file beside the target, until it is swapped in
        fs::path kept;   // a link to the old file, when there was one
        bool swapped = false;
    };

    // The folders from the first missing one down to `folder`, made and
    // remembered, so that an undo leaves none behind.
    bool makeFolders(const fs::path& folder, std::string& why) {
        std::vector<fs::path> missing;
        std::error_code error;
        for (fs::path at = folder; !at.empty() && !fs::exists(fs::symlink_status(at, error)); at = at.parent_path()) {
            missing.push_back(at);
            if (at == at.parent_path()) break;
        }
        for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
            if (::mkdir(at->c_str(), 0755) != 0) {
                why = "cannot make " + at->string();
                return false;
            }
            madeFolders.push_back(*at);
        }
        return true;
    }

    // A hard link to the target's old file, named after the new one beside
    // it; nothing when there is no old file.
    static bool keep(File& file) {
        const fs::path kept = file.fresh.string() + ".old";
        if (::link(file.target.c_str(), kept.c_str()) == 0) {
            file.kept = kept;
            return true;
        }
        return errno == ENOENT;
    }

    void undo() {
        for (auto file = files.rbegin(); file != files.rend(); ++file) {
            if (file->swapped && !file->kept.empty()) {
                ::rename(file->kept.c_str(), file->target.c_str());
            } else if (file->swapped) {
                ::unlink(file->target.c_str());
            } else {
                ::unlink(file->fresh.c_str());
                if (!file->kept.empty()) ::unlink(file->kept.c_str());
            }
        }
        for (auto folder = madeFolders.rbegin(); folder != madeFolders.rend(); ++folder) ::rmdir(folder->c_str());
    }

    std::vector<File> files;
    std::vector<fs::path> madeFolders;
};

// The work folder and everything in it go when the run ends.
class WorkFolder {
public:
    explicit WorkFolder(const fs::path& parent) {
        std::string pattern = (parent / "fenwarden-update.XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~WorkFolder() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    fs::path path;
};

bool under(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

bool UpdateInstall::placeAllowed(std::string_view path, bool isFolder) {
    static constexpr std::array<std::string_view, 5> files = {
        "bin/fenwarden",
        "bin/Info.json",
        "share/applications/fenwarden.desktop",
        "share/mime/packages/fenwarden-settings.xml",
        "share/icons/hicolor/scalable/apps/fenwarden.svg",
    };
    static constexpr std::array<std::string_view, 2> ownFolders = {"libexec/fenwarden", "share/fenwarden"};
    const fs::path normal = fs::path(path).lexically_normal();
    if (path.empty() || normal.is_absolute() || normal.string() != path) return false;
    for (const auto& part : normal) {
        if (part == ".." || part == ".") return false;
    }
    for (const auto folder : ownFolders) {
        if (under(path, folder) || (isFolder && path == folder)) return true;
    }
    if (!isFolder) {
        for (const auto file : files) {
            if (path == file) return true;
        }
        return false;
    }
    // The folders on the way to the places above.
    for (const auto place : files) {
        if (under(place, path)) return true;
    }
    for (const auto place : ownFolders) {
        if (under(place, path)) return true;
    }
    return false;
}

UpdateInstall::Result UpdateInstall::run(std::string_view folderText) const {
    const fs::path folder(folderText);
    if (!folder.is_absolute()) return failed(Outcome::usage, "the update folder is not an absolute path");
    // Every component must be a real folder: the name resolves to itself.
    char* resolved = ::realpath(folder.c_str(), nullptr);
    const bool real = resolved && fs::path(resolved) == folder.lexically_normal() &&
                      folder.lexically_normal() == folder;
    std::free(resolved);
    if (!real) return failed(Outcome::check, "the update folder is not a real folder: " + folder.string());
    platform::FileDescriptor source(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (source.get() < 0) return failed(Outcome::check, "cannot open the update folder " + folder.string());

    const auto key = readTrusted(options.prefix / "share/fenwarden" / UpdateFeed::keyFile, maxKeyBytes,
                                 options.requireRootOwnership);
    if (!key) return failed(Outcome::check, "the installation's update key is missing or not root's alone");
    const auto manifest = readTrusted(options.prefix / manifestFile, maxManifestBytes, options.requireRootOwnership);
    const auto manifestJSON = manifest ? platform::parseJSON(*manifest) : std::nullopt;
    const auto info = manifestJSON ? platform::BundleInfo::fromJSON(*manifestJSON) : std::nullopt;
    if (!info || !info->bundleVersion || !isBuild(*info->bundleVersion)) {
        return failed(Outcome::check, "the installed build cannot be read");
    }

    WorkFolder work(options.workParent);
    if (work.path.empty()) return failed(Outcome::install, "cannot make a work folder in " + options.workParent.string());
    const fs::path feedCopy = work.path / UpdateFeed::feedFile;
    const fs::path signatureCopy = work.path / UpdateFeed::signatureFile;
    const fs::path archiveCopy = work.path / UpdateFeed::archiveFile;
    if (!copyBounded(source.get(), UpdateFeed::feedFile.data(), UpdateFeed::maxBytes, feedCopy) ||
        !copyBounded(source.get(), UpdateFeed::signatureFile.data(), UpdateFeed::maxSignatureBytes, signatureCopy)) {
        return failed(Outcome::check, "the feed or its signature is missing, too long or no regular file");
    }
    const auto feedBytes = platform::readFile(feedCopy, UpdateFeed::maxBytes);
    const auto signature = platform::readFile(signatureCopy, UpdateFeed::maxSignatureBytes);
    if (!feedBytes || !signature || !feedSignatureValid(*feedBytes, *signature, *key)) {
        return failed(Outcome::check, "the feed's signature is not valid");
    }
    const auto feed = UpdateFeed::parse(*feedBytes);
    if (!feed || feed->items.empty()) return failed(Outcome::check, "the feed holds no update");
    const auto item = feed->newestAbove(*info->bundleVersion);
    if (!item) return failed(Outcome::notNewer, "the update is not newer than build " + *info->bundleVersion);

    const auto length = copyBounded(source.get(), UpdateFeed::archiveFile.data(), item->archive.length, archiveCopy);
    if (!length || *length != item->archive.length) {
        return failed(Outcome::check, "the archive is missing or its length is not the feed's");
    }
    if (platform::crypto::sha256OfFile(archiveCopy) != item->archive.sha256) {
        return failed(Outcome::check, "the archive's SHA-256 is not the feed's");
    }

    const auto listing = runTool({options.tar.string(), "-tvzf", archiveCopy.string()});
    if (listing.status != 0) return failed(Outcome::check, "the archive cannot be read");
    if (const auto problem = listingProblem(listing.output)) return failed(Outcome::check, *problem);
    const fs::path staging = work.path / "files";
    if (::mkdir(staging.c_str(), 0700) != 0) return failed(Outcome::install, "cannot make the unpacking folder");
    const auto unpacked = runTool({options.tar.string(), "-xzf", archiveCopy.string(), "-C", staging.string(),
                                   "--no-same-owner", "--no-same-permissions"});
    if (unpacked.status != 0) return failed(Outcome::check, "the archive cannot be unpacked");
    std::string why;
    auto files = stagedFiles(staging, why);
    if (!files) return failed(Outcome::check, why);

    if (const auto problem = manifestProblem(staging, *files, item->build)) return failed(Outcome::check, *problem);
    // The manifest goes in last: an installation cut off part way still names
    // its old build, so the update can be installed again.
    const auto order = [](const StagedFile& file) { return std::pair(file.relative == manifestFile, file.relative); };
    std::sort(files->begin(), files->end(),
              [&](const StagedFile& one, const StagedFile& other) { return order(one) < order(other); });

    Replacement replacement;
    for (const auto& file : *files) {
        if (!replacement.stage(staging / file.relative, options.prefix / file.relative, file.executable, why)) {
            return failed(Outcome::install, why);
        }
    }
    if (!replacement.swap(why)) return failed(Outcome::install, why);
    if (options.restartServices && !options.restartServices()) {
        return failed(Outcome::install, "the files are in place, but the filter did not restart");
    }
    return {};
}

}  // namespace fenwarden
