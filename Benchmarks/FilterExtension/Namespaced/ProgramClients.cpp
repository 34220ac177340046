/*
 * Runs the benchmark client as a separate unprivileged process and turns its standard output into
 * lines or numbers. `clientMicroseconds` parses what `clientLines` collects, and both report
 * failure as an empty vector, so callers check the size of the result. The namespace test compares
 * the inode of the current network namespace with the one read during static initialisation, and
 * `peerReady` makes no peer unless that test passes.
 */
#include "Benchmarks/FilterExtension/Namespaced/ProgramClients.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "BuildPaths.h"
#include "Tests/Platform/ContentFilter/Netfilter/NamespaceHelper/PeerNamespace.h"

namespace fenwarden::benchmarks {

namespace {

ino_t networkNamespace() {
    struct stat space {};
    return stat("/proc/self/ns/net", &space) == 0 ? space.st_ino : 0;
}

// Read before `main` moves the process into a namespace of its own.
const ino_t startedIn = networkNamespace();

}  // namespace

bool inOwnNetworkNamespace() {
    const ino_t now = networkNamespace();
    // A zero means that `stat` failed; an unknown namespace counts as not our own, so callers
    // refuse to go on.
    return now != 0 && startedIn != 0 && now != startedIn;
}

bool peerReady() {
    // The first outcome is kept for the whole process, a failure too: a call made before the move
    // into an own namespace would leave this false for good.
    static const bool started = inOwnNetworkNamespace() && testing::startPeer();
    return started;
}

// Started through setpriv by posix_spawn, which copies none of this
// process: a fork would make every thread of a filter running here take its
// pages' copies on write until the child's exec.
std::vector<std::string> clientLines(const std::vector<std::string>& arguments) {
    std::vector<std::string> owned{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                   FENWARDEN_BENCHMARK_CLIENT};
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& each : owned) argv.push_back(each.data());
    argv.push_back(nullptr);
    int output[2];
    // Close-on-exec keeps both pipe ends out of the client; the copy that dup2 puts on its
    // standard output does not inherit the flag.
    if (pipe2(output, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    pid_t child = -1;
    const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go before the reading starts, or `read` would never see the end
    // of the output.
    close(output[1]);
    std::string text;
    char buffer[4096];
    // Reads to the end before waiting: a client with more output than the pipe holds would block,
    // and `waitpid` with it.
    for (ssize_t count; !failed && (count = read(output[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, size_t(count));
    }
    close(output[0]);
    int status = 0;
    if (failed || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    std::vector<std::string> lines;
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        // A last line without a newline still counts: "5\n7" gives two lines, "5\n" one.
        end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

std::vector<double> clientMicroseconds(const std::vector<std::string>& arguments) {
    std::vector<double> took;
    for (const auto& line : clientLines(arguments)) {
        const double each = std::strtod(line.c_str(), nullptr);
        // One negative figure marks a failed attempt and voids the whole run.
        if (each < 0) return {};
        took.push_back(each);
    }
    return took;
}

}  // namespace fenwarden::benchmarks
