#pragma once

// Runs a test's body in a network namespace of its own: the test executable
// starts itself again for that one test, and the new process moves into a
// namespace before it starts any thread (unshare moves only the calling
// thread). Links, routes and traffic stay inside that namespace.
//
//     TEST(LinkTest, Something) {
//         if (!netnstest::inChild()) return netnstest::runInChild("LinkTest.Something");
//         netnstest::enterNewNamespace();
//         ...
//     }

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace netnstest {

inline constexpr const char* childVariable = "FENWARDEN_NETNS_CHILD";
inline constexpr int refusedStatus = 77;

inline bool inChild() { return std::getenv(childVariable) != nullptr; }

// Runs `test` in a child process and reports its outcome here.
inline void runInChild(const std::string& test) {
    // Everything the child needs is made before the fork: only
    // async-signal-safe calls may follow it in a threaded process.
    std::vector<std::string> environment{std::string(childVariable) + "=1"};
    for (char** each = environ; *each; ++each) environment.emplace_back(*each);
    std::vector<char*> envp;
    for (auto& each : environment) envp.push_back(each.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=" + test;
    std::string name = "netns-child";
    char* argv[] = {name.data(), filter.data(), nullptr};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == refusedStatus) GTEST_SKIP() << "this machine refuses network namespaces";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the namespace test failed; its output is above";
}

// In the child: a namespace of its own.
inline void enterNewNamespace() {
    if (unshare(CLONE_NEWNET) != 0) _exit(refusedStatus);
}

// A namespace with a name of its own (`ip netns add`), set up from outside
// with `ip -n`, removed when this object ends. The test's child enters it
// with `enterNamedNamespace` before it starts any thread.
class NamedNamespace {
public:
    explicit NamedNamespace(std::string name) : namespaceName(std::move(name)) {
        made = std::system(("ip netns add " + namespaceName + " 2>&1").c_str()) == 0;
    }
    ~NamedNamespace() {
        if (made) std::system(("ip netns del " + namespaceName + " 2>&1").c_str());
    }
    NamedNamespace(const NamedNamespace&) = delete;
    NamedNamespace& operator=(const NamedNamespace&) = delete;

    bool exists() const { return made; }
    const std::string& name() const { return namespaceName; }
    // An `ip` command inside the namespace.
    std::string ip(const std::string& arguments) const { return "ip -n " + namespaceName + " " + arguments; }

private:
    std::string namespaceName;
    bool made = false;
};

// The name of the namespace a test process owns, unique on the machine.
inline std::string namespaceNameFor(pid_t owner, const std::string& prefix) {
    return prefix + "-" + std::to_string(owner);
}

// In the child: the namespace its parent made.
inline void enterNamedNamespace(const std::string& name) {
    const int descriptor = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0 || setns(descriptor, CLONE_NEWNET) != 0) _exit(refusedStatus);
    close(descriptor);
}

// Runs a shell command, and fails the test when it fails.
inline bool run(const std::string& command) {
    const int status = std::system((command + " 2>&1").c_str());
    EXPECT_EQ(status, 0) << command;
    return status == 0;
}

}  // namespace netnstest
