/*
 * Builds a network namespace with `ip` commands and answers DNS queries over UDP from a detached
 * thread inside it. `start` lays the veth and its addresses first and starts the responder last,
 * because its bind needs the server's address to be there. The thread reports back through an
 * atomic, which `start` waits on, and afterwards touches nothing of the object. `remove` deletes
 * the namespace by name but does not stop the thread.
 */
#include "Benchmarks/FilterExtension/Namespaced/DNSServerNamespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "FilterExtension/DNSProxy/DNSTestSupport.h"

namespace fenwarden::benchmarks {

namespace {

using platform::Bytes;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Answers every query with one A record, a batch at a time.
[[noreturn]] void respond(int fd) {
    constexpr unsigned batch = 64;
    // These vectors keep their size for good, so the pointers the headers hold into them stay
    // valid.
    std::vector<Bytes> buffers(batch, Bytes(2048));
    std::vector<Bytes> answers(batch);
    std::vector<sockaddr_in> from(batch);
    std::vector<iovec> in(batch), out(batch);
    std::vector<mmsghdr> received(batch), sent(batch);
    for (;;) {
        // The headers are filled afresh before each receive, because the kernel writes the
        // sender's address length and other results into them.
        for (unsigned each = 0; each < batch; ++each) {
            in[each] = {buffers[each].data(), buffers[each].size()};
            received[each] = {};
            received[each].msg_hdr.msg_name = &from[each];
            received[each].msg_hdr.msg_namelen = sizeof from[each];
            received[each].msg_hdr.msg_iov = &in[each];
            received[each].msg_hdr.msg_iovlen = 1;
        }
        // Blocks for the first datagram only, then takes what is already waiting: a lone query is
        // answered at once, and a burst shares one call for up to 64.
        const int count = ::recvmmsg(fd, received.data(), batch, MSG_WAITFORONE, nullptr);
        if (count <= 0) continue;
        for (int each = 0; each < count; ++each) {
            // Only `msg_len` bytes belong to this query; the rest of the buffer may hold an
            // earlier, longer one. The answer is kept in `answers` because `out` points into it
            // until the send.
            answers[each] = dnstest::answer(Bytes(buffers[each].begin(), buffers[each].begin() + received[each].msg_len));
            out[each] = {answers[each].data(), answers[each].size()};
            sent[each] = {};
            sent[each].msg_hdr.msg_name = &from[each];
            sent[each].msg_hdr.msg_namelen = sizeof from[each];
            sent[each].msg_hdr.msg_iov = &out[each];
            sent[each].msg_hdr.msg_iovlen = 1;
        }
        ::sendmmsg(fd, sent.data(), unsigned(count), 0);
    }
}

}  // namespace

bool DNSServerNamespace::start(const Plan& given) {
    plan = given;
    if (!run("ip netns add " + plan.name)) return false;
    // Set as soon as the namespace exists, so that `remove` also clears up when a later command
    // fails.
    made = true;
    const std::string peer = "ip -n " + plan.name + " ";
    // The chain stops at the first failure. A link "v0" gets the peer "v0p", created directly
    // inside the new namespace.
    return run("ip link set lo up") && run("ip link add " + plan.link + " type veth peer name " + plan.link +
                                           "p netns " + plan.name) &&
           run("ip addr add " + plan.ownAddress + "/24 dev " + plan.link + " && ip link set " + plan.link + " up") &&
           run(peer + "addr add " + plan.serverAddress + "/24 dev " + plan.link + "p") &&
           run(peer + "link set " + plan.link + "p up") && run(peer + "link set lo up") && startResponder();
}

void DNSServerNamespace::remove() {
    if (made) run("ip netns del " + plan.name);
    made = false;
}

// The responder's thread lives in the server's namespace until the process ends.
bool DNSServerNamespace::startResponder() {
    // 0 means still starting, 1 serving and -1 failed. It lives on the caller's stack, so the
    // thread must not touch it after storing a result.
    std::atomic<int> bound{0};
    std::thread([this, &bound] {
        // `setns` moves only the calling thread; the rest of the process stays in its own
        // namespace.
        const int space = open(("/run/netns/" + plan.name).c_str(), O_RDONLY | O_CLOEXEC);
        if (space < 0 || setns(space, CLONE_NEWNET) != 0) return bound.store(-1);
        ::close(space);
        // A socket belongs to the namespace it is created in, so this has to follow `setns`.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        inet_pton(AF_INET, plan.serverAddress.c_str(), &address.sin_addr);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return bound.store(-1);
        // Stored before `bound` turns 1, so `responderClock` names this thread once `start` has
        // answered true.
        pthread_getcpuclockid(pthread_self(), &clock);
        bound.store(1);
        respond(fd);
    }).detach();
    while (bound.load() == 0) std::this_thread::yield();
    return bound.load() == 1;
}

}  // namespace fenwarden::benchmarks
