#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

namespace testsupport {

// A D-Bus daemon of the test's own, on a socket in a temporary folder: no
// system or session bus is touched. Stopped and removed when this ends, and
// gone with the test however it ends (BusDaemon.h).
class PrivateBus {
public:
    // Empty when dbus-daemon is missing or does not start.
    static std::optional<PrivateBus> start();
    ~PrivateBus();
    PrivateBus(PrivateBus&& other) noexcept;
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    PrivateBus& operator=(PrivateBus&&) = delete;

    const std::string& address() const { return busAddress; }

private:
    PrivateBus(pid_t daemon, std::filesystem::path folder, std::string address)
        : daemon(daemon), folder(std::move(folder)), busAddress(std::move(address)) {}

    pid_t daemon = -1;
    std::filesystem::path folder;
    std::string busAddress;
};

}  // namespace testsupport
