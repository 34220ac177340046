/*
 * Works out which program is behind the daemon's socket. The lookup asks for the process's own
 * program first and accepts it if found; otherwise it needs both a root process and a root-owned
 * socket folder before it answers with the installed daemon's file. The facts are functions, so
 * they are gathered anew at each lookup and can be replaced by others.
 */
#include "Fenwarden/ControlClient/PeerCheck.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Fenwarden/ControlClient/DaemonBundle.h"
#include "Platform/Storage/Paths.h"

namespace fenwarden {
namespace {

// Whether the process behind `pidfd` still runs (a signal of 0 tests that;
// a refusal means it runs as someone else).
bool stillRuns(int pidfd) {
    // A negative descriptor names no process, so nothing could be confirmed by it.
    if (pidfd < 0) return false;
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
}

std::optional<uid_t> effectiveUserFromStatus(pid_t pid) {
    // A process that is gone has no such file; the stream then yields no line and the result is
    // empty.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Uid:")) continue;
        // The line lists the real user first, then the effective one: fields of 1000 and 0 give 0.
        std::istringstream fields(line.substr(4));
        long real = -1, effective = -1;
        if (fields >> real >> effective && effective >= 0) return uid_t(effective);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

PeerFacts PeerFacts::standard() {
    return {
        .programOf = [](pid_t pid, int pidfd) { return platform::CodeIdentity::ofProcess(pid, pidfd); },
        .userOf =
            [](pid_t pid, int pidfd) -> std::optional<uid_t> {
            const auto user = effectiveUserFromStatus(pid);
            // Read first, then checked: the number still named the same process.
            if (!user || !stillRuns(pidfd)) return std::nullopt;
            return user;
        },
        .socketFolderIsRoots =
            [] {
                struct stat status {};
                const auto folder = platform::Paths::shared().runtimeFolder();
                // The fields mean something only after stat succeeds, so that is tested first.
                // Mode 0755 passes; 0775 fails on the group's write bit.
                return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == 0 &&
                       (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
            },
        .installedDaemon =
            [] {
                const auto manifest = DaemonBundle::manifestFile(platform::Paths::shared());
                return platform::CodeIdentity::ofFile(manifest.parent_path() / "fenwarden-filter");
            },
    };
}

platform::XPCIdentityLookup daemonIdentityLookup(PeerFacts facts) {
    return [facts = std::move(facts)](pid_t pid, int pidfd) -> std::optional<platform::CodeIdentity> {
        if (auto program = facts.programOf(pid, pidfd)) return program;
        // An unknown user is an empty optional, which differs from 0 and so is turned away as
        // well.
        if (facts.userOf(pid, pidfd) != uid_t(0) || !facts.socketFolderIsRoots()) return std::nullopt;
        return facts.installedDaemon();
    };
}

}  // namespace fenwarden
