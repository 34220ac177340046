#pragma once

// Runs one test of the running test executable in a fresh process of its
// own, for tests that measure what a process as a whole did (its peak
// memory): the test's own process carries the peaks of every earlier test,
// and a fork of it would carry their threads' locks. The child test is named
// DISABLED_… so that only such a run starts it.
//
//     EXPECT_TRUE(testsupport::passesInChild("BoundedJSONChild.DISABLED_LongFrame"));

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Support/PeakMemory.h"

namespace testsupport {

// Passes when the named test ran in a child and passed; the child's output
// is the message otherwise.
inline ::testing::AssertionResult passesInChild(const std::string& test) {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "no pipe";
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + test;
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    pid_t child = -1;
    const int failed = ::posix_spawn(&child, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string text;
    char buffer[4096];
    while (!failed) {
        const ssize_t got = ::read(output[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, size_t(got));
    }
    ::close(output[0]);
    if (failed) return ::testing::AssertionFailure() << "the child did not start";
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    // A filter that names no test passes too: the child must have run one.
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                        text.find("[  PASSED  ] 1 test.") != std::string::npos;
    if (passed) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << test << " in a child:\n" << text;
}

}  // namespace testsupport
