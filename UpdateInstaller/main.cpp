// fenwarden-update-install: installs a downloaded, signed update as root.
//
//     fenwarden-update-install <update folder>
//
// Run by the unit "fenwarden-update@<escaped folder>.service", which polkit
// lets a user start only with an administrator's approval. It trusts only its
// own installation (the folder two levels above this executable): the key and
// manifest there must be root's alone. Exit status: 0 installed, 2 usage,
// 3 a check failed, 4 the installation failed, 5 the update is not newer.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "Platform/Logging/Logger.h"
#include "UpdateInstaller/UpdateInstall.h"

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("tech.tavrin.fenwarden", "update-install");
    return logger;
}

// systemctl by its full path, with nothing of the caller's environment.
bool systemctl(const char* first, const char* second) {
    const pid_t child = ::fork();
    if (child == 0) {
        char* const environment[] = {nullptr};
        if (second) {
            const char* const arguments[] = {"/bin/systemctl", first, second, nullptr};
            ::execve(arguments[0], const_cast<char* const*>(arguments), environment);
        } else {
            const char* const arguments[] = {"/bin/systemctl", first, nullptr};
            ::execve(arguments[0], const_cast<char* const*>(arguments), environment);
        }
        ::_exit(127);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::umask(022);
    using fenwarden::UpdateInstall;
    if (argc != 2) {
        log().error("Usage: fenwarden-update-install <update folder>");
        return int(UpdateInstall::Outcome::usage);
    }
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    struct stat status {};
    if (error || ::stat(executable.c_str(), &status) != 0 || status.st_uid != 0 ||
        (status.st_mode & (S_IWGRP | S_IWOTH))) {
        log().error("The update was not installed: the helper itself is not root's alone");
        return int(UpdateInstall::Outcome::check);
    }
    // <prefix>/libexec/fenwarden/fenwarden-update-install
    const UpdateInstall install({
        .prefix = executable.parent_path().parent_path().parent_path(),
        .restartServices = [] {
            return systemctl("daemon-reload", nullptr) && systemctl("try-restart", "fenwarden-filter.service");
        },
    });
    const auto result = install.run(argv[1]);
    if (result.outcome == UpdateInstall::Outcome::installed) {
        log().log("The update in %{public}s is installed", argv[1]);
    } else {
        log().error("The update in %{public}s was not installed: %{public}s", argv[1], result.reason);
    }
    return int(result.outcome);
}
