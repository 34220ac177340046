/*
 * Starts a bus daemon from a configuration written into a fresh temporary folder. One object then
 * owns both the process and the folder, and ownership moves with it. The last holder stops the
 * daemon first and deletes the folder after that.
 */
#include "Fenwarden/Support/PrivateBus.h"

#include <cstdlib>
#include <fstream>
#include <utility>

#include <unistd.h>

#include "Tests/Support/BusDaemon.h"

namespace testsupport {
namespace {

// Anyone on the socket may own any name and call anything: it is the test's.
std::string configuration(const std::filesystem::path& socket) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path=" +
           socket.string() +
           "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
}

}  // namespace

std::optional<PrivateBus> PrivateBus::start() {
    if (::access(busDaemonProgram, X_OK) != 0) return std::nullopt;
    // mkdtemp writes the real name over the X's in place, so afterwards this string is the
    // folder's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "fenwarden-bus-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return std::nullopt;
    const std::filesystem::path folder = pattern;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it.
    std::ofstream(folder / "bus.conf") << configuration(folder / "socket");

    auto daemon = startBusDaemon({"--config-file=" + (folder / "bus.conf").string()});
    if (!daemon) {
        std::filesystem::remove_all(folder);
        return std::nullopt;
    }
    return PrivateBus(daemon->pid, folder, daemon->address);
}

PrivateBus::PrivateBus(PrivateBus&& other) noexcept
    : daemon(std::exchange(other.daemon, -1)), folder(std::move(other.folder)),
      busAddress(std::move(other.busAddress)) {
    // The moved-from object is still destroyed; a path left in it would make its destructor delete
    // the folder the new owner is using.
    other.folder.clear();
}

PrivateBus::~PrivateBus() {
    if (daemon > 0) stopBusDaemon(daemon);
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

}  // namespace testsupport
