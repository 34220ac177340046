/*
 * Finds processes by the file they execute, not by name or path. The wanted file's status is read
 * once; each listed process is then pinned, compared by user and file, and last asked through a
 * pidfd whether it still runs.
 */
#include "Platform/Processes/SameProgram.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Processes/Process.h"
#include "Platform/Processes/ProcessExitSource.h"

namespace platform {

namespace {

bool sameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool runsFile(const Process& process, const struct stat& file) {
    const auto ids = process.status();
    if (!ids || ids->realUser != ::getuid()) return false;
    struct stat executable {};
    // Flags of 0 follow the "exe" link, so this is the status of the executable, not of the link.
    if (::fstatat(process.folder(), "exe", &executable, 0) != 0) return false;
    return sameFile(executable, file);
}

}  // namespace

std::vector<int32_t> processesRunning(const std::filesystem::path& executable) {
    struct stat file {};
    if (::stat(executable.c_str(), &file) != 0) return {};
    std::vector<int32_t> found;
    for (const int32_t pid : Process::allIDs()) {
        const auto process = Process::open(pid);
        if (process && runsFile(*process, file) && processRuns(pid)) found.push_back(pid);
    }
    return found;
}

std::vector<int32_t> otherInstancesOfThisProgram() {
    // The link leads to the file this process was started from, even when another now has its
    // path.
    auto found = processesRunning("/proc/self/exe");
    std::erase(found, int32_t(::getpid()));
    return found;
}

bool processRuns(int32_t pid) {
    if (pid <= 0) return false;
    const auto source = ProcessExitSource::open(pid);
    // The source is never armed, so its destructor closes the pidfd.
    return source && source->alive();
}

}  // namespace platform
