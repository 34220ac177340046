/*
 * Takes a non-blocking flock on a file it opens or creates, and refuses a path whose last part is
 * a symbolic link.
 */
#include "Platform/Storage/FileLock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>

namespace platform {

std::optional<FileDescriptor> lockFileExclusively(const std::filesystem::path& path, mode_t mode) {
    FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!file) return std::nullopt;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        // Closing may change errno, and callers read it to tell a held lock from other failures.
        const int error = errno;
        file.close();
        errno = error;
        return std::nullopt;
    }
    return file;
}

}  // namespace platform
