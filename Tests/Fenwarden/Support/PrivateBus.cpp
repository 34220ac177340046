#include "Fenwarden/Support/PrivateBus.h"

#include <csignal>
#include <utility>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {
namespace {

constexpr const char* daemonProgram = "/usr/bin/dbus-daemon";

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

// The address the daemon prints once it listens; a blocking read, no sleep.
std::string readLine(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

}  // namespace

std::optional<PrivateBus> PrivateBus::start() {
    if (::access(daemonProgram, X_OK) != 0) return std::nullopt;
    std::string pattern = (std::filesystem::temp_directory_path() / "fenwarden-bus-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return std::nullopt;
    const std::filesystem::path folder = pattern;
    std::ofstream(folder / "bus.conf") << configuration(folder / "socket");

    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string program = daemonProgram, config = "--config-file=" + (folder / "bus.conf").string(),
                print = "--print-address=3", nofork = "--nofork", nopid = "--nopidfile";
    char* argv[] = {program.data(), config.data(), print.data(), nofork.data(), nopid.data(), nullptr};
    pid_t daemon = -1;
    const int spawned = posix_spawn(&daemon, daemonProgram, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string address = spawned == 0 ? readLine(pipeFds[0]) : std::string();
    ::close(pipeFds[0]);
    if (address.empty()) {
        if (spawned == 0) {
            ::kill(daemon, SIGTERM);
            ::waitpid(daemon, nullptr, 0);
        }
        std::filesystem::remove_all(folder);
        return std::nullopt;
    }
    return PrivateBus(daemon, folder, address);
}

PrivateBus::PrivateBus(PrivateBus&& other) noexcept
    : daemon(std::exchange(other.daemon, -1)), folder(std::move(other.folder)),
      busAddress(std::move(other.busAddress)) {
    other.folder.clear();
}

PrivateBus::~PrivateBus() {
    if (daemon > 0) {
        ::kill(daemon, SIGTERM);
        ::waitpid(daemon, nullptr, 0);
    }
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

}  // namespace testsupport
