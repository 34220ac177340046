#pragma once

#include <filesystem>
#include <optional>

#include <sys/un.h>

namespace platform::detail {

// The address of a local socket at `path`; empty with errno ENAMETOOLONG when
// the path does not fit.
std::optional<sockaddr_un> unixSocketAddress(const std::filesystem::path& path);

// Closes a socket that failed to get ready and answers -1, leaving errno as the
// failure set it.
int closeFailedSocket(int fd);

}  // namespace platform::detail
