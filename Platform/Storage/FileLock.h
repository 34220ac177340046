#pragma once

#include <filesystem>
#include <optional>

#include <sys/types.h>

#include "Platform/Storage/FileDescriptor.h"

namespace platform {

// Takes an exclusive lock on `path`, made with `mode` when missing, held while
// the returned descriptor stays open and released by the kernel when the
// process ends however it ends. Empty, with errno set, when the file cannot
// be opened or another open file holds the lock (EWOULDBLOCK).
std::optional<FileDescriptor> lockFileExclusively(const std::filesystem::path& path, mode_t mode);

}  // namespace platform
