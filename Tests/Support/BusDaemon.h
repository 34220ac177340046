#pragma once

// A dbus-daemon of a test's own. It dies with the thread that started it,
// however the test ends (a failed check, a sanitizer's report, a crash), and
// writes nothing where the test writes: a runner that waits for the end of
// a test's output never waits for a bus that outlived its test.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

inline constexpr const char* busDaemonProgram = "/usr/bin/dbus-daemon";

struct BusDaemon {
    pid_t pid = -1;
    std::string address;
};

inline void stopBusDaemon(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// Starts `busDaemonProgram` with `options` besides those that keep it in
// the foreground and have it print its address, which is read from a pipe
// (no waiting for a fixed time). None when it does not start or prints none.
// Start it on a thread that lives as long as the bus: the test's own.
inline std::optional<BusDaemon> startBusDaemon(const std::vector<std::string>& options) {
    int address[2];
    if (::pipe2(address, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<std::string> words{busDaemonProgram, "--nofork", "--nopidfile",
                                   "--print-address=" + std::to_string(address[1])};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls between fork and exec: other threads may have
        // held the allocator's locks.
        const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const bool ready = ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent && nothing >= 0 &&
                           ::dup2(nothing, STDIN_FILENO) >= 0 && ::dup2(nothing, STDOUT_FILENO) >= 0 &&
                           ::dup2(nothing, STDERR_FILENO) >= 0 && ::fcntl(address[1], F_SETFD, 0) == 0;
        if (ready) ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    ::close(address[1]);
    BusDaemon daemon{pid, {}};
    char c = 0;
    while (pid > 0 && ::read(address[0], &c, 1) == 1 && c != '\n') daemon.address.push_back(c);
    ::close(address[0]);
    if (!daemon.address.empty()) return daemon;
    if (pid > 0) stopBusDaemon(pid);
    return std::nullopt;
}

}  // namespace testsupport
