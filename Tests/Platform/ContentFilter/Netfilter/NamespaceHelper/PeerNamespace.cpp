/*
 * Builds a second network namespace in a forked child, joins it to the caller's with a veth pair
 * and runs small TCP and UDP servers in it. Two pipes order the work: the child reports that it
 * has its namespace, the parent moves one veth end there and sets up its own, and only then does
 * the child address its end, bind and report again. The connect functions reach those servers, so
 * they need startPeer to have answered true first.
 */
#include "PeerNamespace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace fenwarden::testing {

int run(const std::string& command) {
    return system((command + " >/dev/null 2>&1").c_str());
}

sockaddr_storage serverAddress(int family, uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        inet_pton(AF_INET, serverV4, &in->sin_addr);
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        inet_pton(AF_INET6, serverV6, &in6->sin6_addr);
        length = sizeof *in6;
    }
    return storage;
}

namespace {

// Binds to the peer's own address, not the wildcard, so vb must carry that address before this
// runs. A failure ends the child with _exit, which leaves the caller's copied exit handlers and
// stdio buffers alone.
int boundSocket(int family, int type, uint16_t port) {
    int fd = socket(family, type, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t length;
    auto address = serverAddress(family, port, length);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) _exit(3);
    if (type == SOCK_STREAM && listen(fd, 1024) != 0) _exit(3);
    return fd;
}

// Serves each client on a thread of its own: echoes, or only reads.
void serveTCP(int listener, bool echo) {
    while (true) {
        int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        std::thread([client, echo] {
            char buffer[65536];
            ssize_t count;
            while ((count = read(client, buffer, sizeof buffer)) > 0) {
                if (echo && write(client, buffer, static_cast<size_t>(count)) != count) break;
            }
            close(client);
        }).detach();
    }
}

// Accepts and closes on one thread: as many connects as clients make.
void serveClosing(int listener) {
    while (true) {
        int client = accept(listener, nullptr, nullptr);
        if (client >= 0) close(client);
    }
}

void serveUDP(int fd) {
    while (true) {
        char buffer[2048];
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        ssize_t count = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (count < 0) continue;
        // The prefix adds 10 bytes to the at most 2048 read; an empty datagram gets the prefix
        // alone.
        std::string answer = "answer to " + std::string(buffer, static_cast<size_t>(count));
        sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
}

// A guard against a hang only: every wait of the tests ends on an event first.
void guardAgainstHangs(int fd) {
    // On Linux the send limit bounds a blocking connect as well.
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

bool startPeer() {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return false;
    pid_t peer = fork();
    if (peer == 0) {
        // The signal follows the thread that forked, so startPeer must be called from a thread
        // that outlives the tests.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        char byte = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
        (void)!write(ready[1], &byte, 1);
        // Until the parent's byte arrives vb is not in this namespace, and the ip commands below
        // would have nothing to act on.
        if (!byte || read(go[0], &byte, 1) != 1) _exit(2);
        run("ip link set lo up");
        run("ip addr add 198.51.100.2/24 dev vb");
        run("ip addr add 2001:db8::2/64 dev vb nodad");
        run("ip link set vb up");
        // The threads below pick servers by position: 0 and 1 echo, 2 and 3 answer, 4 discards, 5
        // closes. All are bound before the ready byte goes out, so an early connect waits in the
        // backlog.
        int servers[] = {boundSocket(AF_INET, SOCK_STREAM, echoPort), boundSocket(AF_INET6, SOCK_STREAM, echoPort),
                         boundSocket(AF_INET, SOCK_DGRAM, answerPort), boundSocket(AF_INET6, SOCK_DGRAM, answerPort),
                         boundSocket(AF_INET, SOCK_STREAM, discardPort),
                         boundSocket(AF_INET, SOCK_STREAM, closingPort)};
        (void)!write(ready[1], &byte, 1);
        std::thread(serveTCP, servers[1], true).detach();
        std::thread(serveUDP, servers[2]).detach();
        std::thread(serveUDP, servers[3]).detach();
        std::thread(serveTCP, servers[4], false).detach();
        std::thread(serveClosing, servers[5]).detach();
        // Never returns, which keeps the child out of the parent's code below.
        serveTCP(servers[0], true);
    }
    char byte = 0;
    // The child must have left this namespace before its pid can name the new one as the target
    // for vb.
    if (read(ready[0], &byte, 1) != 1 || !byte) return false;
    if (run("ip link add va type veth peer name vb") != 0 ||
        run("ip link set vb netns " + std::to_string(peer)) != 0) {
        return false;
    }
    run("ip link set lo up");
    run("ip addr add 198.51.100.1/24 dev va");
    run("ip addr add 2001:db8::1/64 dev va nodad");
    run("ip link set va up");
    (void)!write(go[1], &byte, 1);
    // The peer answers once its servers listen.
    return read(ready[0], &byte, 1) == 1;
}

int connectTo(int family, int type, uint16_t port) {
    int fd = socket(family, type, 0);
    guardAgainstHangs(fd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    socklen_t length;
    auto address = serverAddress(family, port, length);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        // Saved first, as close may change errno.
        int error = errno;
        close(fd);
        return -error;
    }
    return fd;
}

double connectMicroseconds(uint16_t port) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = connectTo(AF_INET, SOCK_STREAM, port);
    // Covers socket creation and its options besides the handshake, but not the close.
    const auto took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (fd < 0) return -1;
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    return took;
}

}  // namespace fenwarden::testing
