/*
 * Turns paths into socket addresses and closes half-prepared sockets without losing errno.
 */
#include "Platform/Control/UnixSocket.h"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace platform::detail {

std::optional<sockaddr_un> unixSocketAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    // An equal length is refused too, so the zeroed array keeps a terminating zero behind the
    // path.
    if (text.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    text.copy(address.sun_path, text.size());
    return address;
}

int closeFailedSocket(int fd) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

}  // namespace platform::detail
