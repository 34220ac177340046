#pragma once

// Whole-file reading and writing, folders and backup marks (POSIX).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#include "Platform/Data/Bytes.h"

namespace platform {

// Readers give up on files larger than this unless told otherwise.
constexpr size_t defaultReadLimit = size_t(64) << 20;

// Replaces the file at `path` with `contents` so that a reader sees either
// the old file or the new one, never a mix, even after a crash: the bytes go
// to a temporary file in the same folder, which is synced and renamed over
// the target, then the folder is synced. A failure before the rename leaves
// the old file as it was and removes the temporary file. The new file gets
// `mode` when given, else the usual mode for new files (0666 less the umask).
// Answers whether the file now holds the contents.
bool writeFileAtomically(const std::filesystem::path& path, ByteSpan contents,
                         std::optional<mode_t> mode = std::nullopt);
bool writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                         std::optional<mode_t> mode = std::nullopt);
// Hands the contents of a file to the sink it is given, piece by piece; answers
// false to give the write up, or when the sink refused a piece.
using ContentsWriter = std::function<bool(const ByteSink& take)>;
// As above, the contents written as `contents` hands them on, so that they
// need never be whole in memory. A write it gives up leaves the old file.
bool writeFileAtomically(const std::filesystem::path& path, const ContentsWriter& contents,
                         std::optional<mode_t> mode = std::nullopt);

// The whole file; empty when it cannot be read or holds more than `limit`
// bytes.
// Writes every byte to the open descriptor, going on after interruptions;
// false when a write fails.
bool writeAll(int fd, ByteSpan bytes);

std::optional<Bytes> readFile(const std::filesystem::path& path, size_t limit = defaultReadLimit);
std::optional<std::string> readTextFile(const std::filesystem::path& path, size_t limit = defaultReadLimit);

// Creates the folder with `mode`, and missing parents with the usual mode;
// sets `mode` on a folder that already existed, so a folder that must be
// private is private whoever made it. Answers whether the folder now exists
// with that mode.
bool makeFolder(const std::filesystem::path& path, mode_t mode);

// Marks a file or folder as not to be backed up (the extended attribute
// "user.xdg.robots.backup" set to "true"). File systems without user
// attributes are left as they are.
void excludeFromBackup(const std::filesystem::path& path);

// Whether two statuses are of one file (device and inode).
inline bool sameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Removes a file; a file that is not there counts as removed.
bool removeFile(const std::filesystem::path& path);

}  // namespace platform
