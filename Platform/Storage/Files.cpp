/*
 * Reads whole files under a limit, replaces files through a temporary one, and manages folders,
 * backup marks and removal. The overloads for bytes and text both end in the writer that takes a
 * callback, so the order of sync, close and rename stands in one place. Descriptors are held by
 * owners that close them on early returns.
 */
#include "Platform/Storage/Files.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "Platform/Storage/FileDescriptor.h"

namespace platform {

namespace {

constexpr int temporaryNameAttempts = 16;

struct TemporaryFile {
    std::filesystem::path path;
    int fd = -1;
};

// A new temporary file beside `path`, created exclusively so that it never
// reuses a file that some other writer or an earlier crash left behind.
std::optional<TemporaryFile> createTemporaryFile(const std::filesystem::path& path, mode_t mode) {
    // Shared by all threads, so two writers of one target get different names, while the process
    // id separates processes. For "conf.json" in process 42 the first name is
    // ".conf.json.tmp-42-0".
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
        std::string name = ".";
        name += path.filename().native();
        name += ".tmp-";
        name += std::to_string(getpid());
        name += '-';
        name += std::to_string(counter++);
        std::filesystem::path candidate = path;
        candidate.replace_filename(name);
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) return TemporaryFile{candidate, fd};
        // Only a taken name is worth another try; the counter has already moved on. Other errors
        // would come again.
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

// Makes a rename in the folder durable. Failure is ignored, as the new file is already in place by
// then.
void syncFolder(const std::filesystem::path& folder) {
    // A bare file name has an empty parent path, which stands for the current folder.
    FileDescriptor directory(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid()) fsync(directory.get());
}

template <typename Container>
std::optional<Container> readWhole(const std::filesystem::path& path, size_t limit) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    struct stat status {};
    if (fstat(file.get(), &status) != 0 || S_ISDIR(status.st_mode)) return std::nullopt;
    // Refuses early on the reported size, but only for regular files, where that size means
    // something.
    if (S_ISREG(status.st_mode) && uint64_t(status.st_size) > limit) return std::nullopt;
    Container contents;
    // Files of /proc report no size: read in chunks until the end, whatever
    // the size said, and stop as soon as the limit is passed.
    constexpr size_t chunk = 64 * 1024;
    size_t filled = 0;
    for (;;) {
        // Room for a full chunk is added before each read; the surplus is cut off after the loop.
        contents.resize(filled + chunk);
        ssize_t got = ::read(file.get(), contents.data() + filled, chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        filled += size_t(got);
        // Checked after every read, so a file that grows or reports no size cannot fill memory.
        // Exactly `limit` bytes still pass.
        if (filled > limit) return std::nullopt;
    }
    contents.resize(filled);
    return contents;
}

}  // namespace

bool writeAll(int fd, ByteSpan bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t result = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (result < 0 && errno == EINTR) continue;
        // Zero counts as failure too; going on would loop without progress.
        if (result <= 0) return false;
        written += size_t(result);
    }
    return true;
}

bool writeFileAtomically(const std::filesystem::path& path, ByteSpan contents, std::optional<mode_t> mode) {
    return writeFileAtomically(path, [contents](const ByteSink& take) { return take(contents); }, mode);
}

bool writeFileAtomically(const std::filesystem::path& path, const ContentsWriter& contents,
                         std::optional<mode_t> mode) {
    auto temporary = createTemporaryFile(path, mode.value_or(0666));
    if (!temporary) return false;
    FileDescriptor file(temporary->fd);
    // The sink borrows the descriptor, so it must not be used after `contents` returns. The steps
    // below stop at the first failure, and the sync comes before the rename so that a crash cannot
    // leave the new name on unwritten data.
    const ByteSink intoFile = [&file](ByteSpan piece) { return writeAll(file.get(), piece); };
    // The umask narrows the mode given to open; an explicit mode is meant exactly.
    bool written = (!mode || fchmod(file.get(), *mode) == 0) && contents(intoFile) && fsync(file.get()) == 0;
    // Close stands first so that it runs even after a failed write; its own error also prevents
    // the rename.
    written = file.close() && written;
    if (!written || ::rename(temporary->path.c_str(), path.c_str()) != 0) {
        ::unlink(temporary->path.c_str());
        return false;
    }
    // Past the rename the new contents are visible, so the answer is true whatever the folder sync
    // does.
    syncFolder(path.parent_path());
    return true;
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view contents, std::optional<mode_t> mode) {
    return writeFileAtomically(path, asBytes(contents), mode);
}

std::optional<Bytes> readFile(const std::filesystem::path& path, size_t limit) {
    return readWhole<Bytes>(path, limit);
}

std::optional<std::string> readTextFile(const std::filesystem::path& path, size_t limit) {
    return readWhole<std::string>(path, limit);
}

bool makeFolder(const std::filesystem::path& path, mode_t mode) {
    std::error_code error;
    // The error is dropped because mkdir below fails anyway when the parent is missing.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    // EEXIST may also mean a plain file of that name, so the kind is checked.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    // Needed for new folders too, since the umask narrows mkdir's mode: 0770 under umask 022
    // arrives as 0750.
    return ::chmod(path.c_str(), mode) == 0;
}

void excludeFromBackup(const std::filesystem::path& path) {
    // The mark is stored without the terminating null, 4 bytes, hence the `- 1` below.
    static constexpr char value[] = "true";
    ::setxattr(path.c_str(), "user.xdg.robots.backup", value, sizeof value - 1, 0);
}

bool removeFile(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace platform
