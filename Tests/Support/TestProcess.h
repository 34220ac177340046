#pragma once

// Runs `fenwarden-test-process` (or a copy of it) for tests that need a real
// process with real sockets: starts it, waits for its ready line without
// sleeping (a blocking read on a pipe), sends it commands and reaps it.
//
//     auto child = TestProcess::start(TestProcess::program(), {"--udp", "127.0.0.1", "0"});
//     ASSERT_TRUE(child && child->ready());
//     child->ports();  // the port it bound

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BuildPaths.h"

#ifndef FENWARDEN_TEST_PROCESS
#error "FENWARDEN_TEST_PROCESS names the built helper"
#endif

class TestProcess {
public:
    // The helper as built.
    static std::filesystem::path program() { return FENWARDEN_TEST_PROCESS; }

    // Copies the helper to `path` (mode 0755), replacing what was there.
    static bool copyTo(const std::filesystem::path& path) {
        std::error_code error;
        std::filesystem::copy_file(program(), path, std::filesystem::copy_options::overwrite_existing, error);
        if (error) return false;
        std::filesystem::permissions(path, std::filesystem::perms(0755), error);
        return !error;
    }

    // Runs `executable` with the arguments and waits for its first line.
    static std::optional<TestProcess> start(const std::filesystem::path& executable,
                                            const std::vector<std::string>& arguments) {
        int ready[2], commands[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return std::nullopt;
        if (::pipe2(commands, O_CLOEXEC) != 0) return std::nullopt;
        std::vector<std::string> words{executable.string(), "--ready", std::to_string(readyNumber)};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, commands[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, ready[1], readyNumber);
        pid_t pid = -1;
        const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        ::close(commands[0]);
        if (failed != 0) {
            ::close(ready[0]);
            ::close(commands[1]);
            return std::nullopt;
        }
        TestProcess process(pid, ready[0], commands[1]);
        process.line = process.readLine();
        return process;
    }

    TestProcess(TestProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)),
          readyPipe(std::exchange(other.readyPipe, -1)),
          commandPipe(std::exchange(other.commandPipe, -1)),
          line(std::move(other.line)) {}
    TestProcess& operator=(TestProcess&&) = delete;
    ~TestProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
        if (readyPipe >= 0) ::close(readyPipe);
        if (commandPipe >= 0) ::close(commandPipe);
    }

    pid_t pid() const { return pid_; }
    // The last line it wrote: "ready …" or "refused <step> <errno>".
    const std::string& lastLine() const { return line; }
    bool ready() const { return line.starts_with("ready"); }
    bool refused() const { return line.starts_with("refused"); }

    // The ports of the sockets it bound, in the order asked.
    std::vector<int> ports() const {
        std::istringstream words(line);
        std::string word;
        words >> word;
        std::vector<int> ports;
        for (int port; words >> port;) ports.push_back(port);
        return ports;
    }

    // Replaces its program by `executable` and waits for the new ready line.
    bool execInto(const std::filesystem::path& executable, const std::vector<std::string>& arguments = {}) {
        std::string command = "exec " + executable.string() + " --ready " + std::to_string(readyNumber);
        for (const auto& argument : arguments) command += " " + argument;
        if (!send(command)) return false;
        line = readLine();
        return ready();
    }

    // Asks it to end and waits until it has.
    void stop() {
        send("exit");
        reap();
    }

private:
    static constexpr int readyNumber = 3;

    TestProcess(pid_t pid, int ready, int commands) : pid_(pid), readyPipe(ready), commandPipe(commands) {}

    bool send(const std::string& command) {
        const std::string text = command + "\n";
        return ::write(commandPipe, text.data(), text.size()) == ssize_t(text.size());
    }

    std::string readLine() {
        std::string text;
        char c;
        while (true) {
            const ssize_t got = ::read(readyPipe, &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0 || c == '\n') return text;
            text.push_back(c);
        }
    }

    void reap() {
        if (pid_ <= 0) return;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }

    pid_t pid_;
    int readyPipe;
    int commandPipe;
    std::string line;
};
