#pragma once

// A real child process that blocks reading a pipe until the test closes it,
// for tests that follow a process's exit without timing it.
//
//     BlockedChild child;
//     ASSERT_GT(child.pid, 0);
//     child.end();  // the child reads end-of-file and exits

#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

class BlockedChild {
public:
    BlockedChild() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        char program[] = "/bin/cat";
        char* argv[] = {program, nullptr};
        if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[0]);
        writeEnd = ends[1];
    }
    ~BlockedChild() {
        end();
        reap();
    }
    BlockedChild(const BlockedChild&) = delete;
    BlockedChild& operator=(const BlockedChild&) = delete;

    // Closes the pipe: the child exits.
    void end() {
        if (writeEnd >= 0) ::close(std::exchange(writeEnd, -1));
    }
    // Waits until the child has exited, leaving it to be reaped.
    void awaitExit() {
        siginfo_t info{};
        if (pid > 0) ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT);
    }
    void reap() {
        if (pid > 0) ::waitpid(std::exchange(pid, -1), nullptr, 0);
    }

    pid_t pid = -1;

private:
    int writeEnd = -1;
};
