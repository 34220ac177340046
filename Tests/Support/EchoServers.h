#pragma once

// Echo servers in a network namespace of their own, for tests that filter
// the namespace of the thread that starts them: connections go out to the
// two server addresses over a veth pair and come back echoed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

inline constexpr int waitLimitMilliseconds = 20000;  // a guard against a daemon that never answers, not a timing
inline constexpr uint16_t serverPort = 9000;
inline constexpr const char* allowedServer = "198.51.100.2";
inline constexpr const char* blockedServer = "203.0.113.2";

// Echo servers on both server addresses, in a namespace of their own that a
// veth pair joins to the namespace of the thread that starts them.
class ServerNamespace {
public:
    // False when the namespace or its link cannot be made.
    bool start() {
        stopEvent = eventfd(0, EFD_CLOEXEC);
        auto joined = std::make_shared<std::promise<bool>>();
        auto answer = joined->get_future();
        thread = std::thread([this, joined] { serve(*joined); });
        return answer.get();
    }

    ~ServerNamespace() {
        if (!thread.joinable()) return;
        uint64_t one = 1;
        (void)!write(stopEvent, &one, sizeof one);
        thread.join();
        close(stopEvent);
    }

    // The servers' namespace, for tools started with nsenter.
    std::string namespacePath() const {
        return "/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(serverThread) + "/ns/net";
    }

private:
    // Only this thread moves: the rest of the process stays where it was.
    void serve(std::promise<bool>& joined) {
        serverThread = pid_t(syscall(SYS_gettid));
        const std::string caller = std::to_string(getpid());
        const bool linked =
            unshare(CLONE_NEWNET) == 0 &&
            std::system(("ip link add fws0 type veth peer name fwd0 && ip link set fwd0 netns " + caller +
                         " && ip addr add 198.51.100.2/24 dev fws0 && ip addr add 203.0.113.2/24 dev fws0" +
                         " && ip link set fws0 up && ip link set lo up")
                            .c_str()) == 0;
        std::vector<int> listeners;
        for (const char* address : {allowedServer, blockedServer}) {
            if (!linked) break;
            const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{.sin_family = AF_INET, .sin_port = htons(serverPort), .sin_addr = {}, .sin_zero = {}};
            inet_pton(AF_INET, address, &local.sin_addr);
            if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 && listen(listener, 8) == 0)
                listeners.push_back(listener);
        }
        joined.set_value(listeners.size() == 2);
        echoUntilStopped(listeners);
        for (int listener : listeners) close(listener);
    }

    void echoUntilStopped(const std::vector<int>& listeners) {
        std::vector<pollfd> watched{{stopEvent, POLLIN, 0}};
        for (int listener : listeners) watched.push_back({listener, POLLIN, 0});
        while (poll(watched.data(), watched.size(), -1) > 0 && !(watched[0].revents & POLLIN)) {
            for (size_t index = 1; index < watched.size(); ++index) {
                if (!(watched[index].revents & POLLIN)) continue;
                const int connection = accept4(watched[index].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) continue;
                pollfd readable{connection, POLLIN, 0};
                char buffer[256];
                ssize_t got = 0;
                if (poll(&readable, 1, waitLimitMilliseconds) > 0 && (got = read(connection, buffer, sizeof buffer)) > 0)
                    (void)!write(connection, buffer, size_t(got));
                close(connection);
            }
        }
    }

    std::thread thread;
    int stopEvent = -1;
    pid_t serverThread = 0;
};

}  // namespace testsupport
