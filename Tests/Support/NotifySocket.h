#pragma once

// The service manager's notify socket, for tests that start the built daemon:
// started with NOTIFY_SOCKET naming `path()`, it says here when it is ready.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

namespace testsupport {

class NotifySocket {
public:
    explicit NotifySocket(std::filesystem::path path) : socketPath(std::move(path)) {
        descriptor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socketPath.native().copy(address.sun_path, sizeof address.sun_path - 1);
        isBound = descriptor >= 0 && ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        if (descriptor >= 0) ::close(descriptor);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return isBound; }
    const std::filesystem::path& path() const { return socketPath; }

    // Reads messages until one says READY=1; false after `silenceMilliseconds`
    // without one, a guard against a daemon that never gets there.
    bool becameReady(int silenceMilliseconds) {
        pollfd watched{descriptor, POLLIN, 0};
        while (::poll(&watched, 1, silenceMilliseconds) > 0) {
            char buffer[1024];
            const ssize_t got = ::recv(descriptor, buffer, sizeof buffer, 0);
            if (got > 0 && std::string_view(buffer, size_t(got)).find("READY=1") != std::string_view::npos)
                return true;
        }
        return false;
    }

private:
    std::filesystem::path socketPath;
    int descriptor = -1;
    bool isBound = false;
};

}  // namespace testsupport
