/*
 * Tests the renderer of iptables rules first as text, then against the kernel. The text tests
 * render settings for one address family at a time and compare a chain taken out of the result
 * line by line. The kernel test applies settings in a fresh network namespace, tries loopback
 * connects to see refusal and passage, then removes everything and checks that nothing is left; it
 * skips without root or where namespaces are forbidden.
 */
#include "Platform/ContentFilter/Netfilter/NetfilterRules.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Tests/Support/CommandOutput.h"

using platform::NEFilterAction;
using platform::NEFilterRule;
using platform::NEFilterSettings;
using platform::NENetworkRule;
using platform::NENetworkRuleProtocol;
using platform::NetfilterRules;
using platform::NETrafficDirection;
using platform::NWHostEndpoint;
using Family = NetfilterRules::Family;

namespace {

// Address, prefix and port describe the remote end; the local network stays unset, so a test that
// wants one fills it in afterwards.
NEFilterRule rule(std::string address, size_t prefix, std::string port, NENetworkRuleProtocol protocol,
                  NETrafficDirection direction, NEFilterAction action) {
    return {NENetworkRule{NWHostEndpoint{std::move(address), std::move(port)}, prefix, std::nullopt, 0, protocol,
                          direction},
            action};
}

// The lines of one chain, in order.
std::vector<std::string> chain(const std::string& text, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    // The trailing space keeps a chain whose name merely begins with this one from matching.
    const std::string head = "-A " + name + " ";
    while (std::getline(stream, line)) {
        if (line.rfind(head, 0) == 0) lines.push_back(line.substr(head.size()));
    }
    return lines;
}

NEFilterSettings mixedSettings() {
    using enum NENetworkRuleProtocol;
    NEFilterSettings settings;
    settings.rules = {
        rule("192.168.0.0", 16, "53", any, NETrafficDirection::outbound, NEFilterAction::filterData),
        rule("0.0.0.0", 0, "853", any, NETrafficDirection::outbound, NEFilterAction::allow),
        rule("::", 0, "853", any, NETrafficDirection::outbound, NEFilterAction::allow),
        rule("fc00::", 7, "0", any, NETrafficDirection::any, NEFilterAction::allow),
        rule("10.0.0.0", 8, "0", any, NETrafficDirection::inbound, NEFilterAction::allow),
        rule("vpn.example", 32, "0", any, NETrafficDirection::any, NEFilterAction::allow),
        rule("10.0.0.0", 33, "0", any, NETrafficDirection::any, NEFilterAction::allow),
        rule("203.0.113.5", 32, "https", UDP, NETrafficDirection::outbound, NEFilterAction::drop),
        rule("198.51.100.9", 32, "4500", UDP, NETrafficDirection::outbound, NEFilterAction::allow),
    };
    settings.rules.push_back(rule("203.0.113.0", 24, "0", TCP, NETrafficDirection::outbound, NEFilterAction::drop));
    settings.rules.back().networkRule.localNetwork = NWHostEndpoint{"198.51.100.2", "5000"};
    settings.rules.back().networkRule.localPrefix = 32;
    settings.defaultAction = NEFilterAction::filterData;
    return settings;
}

}  // namespace

TEST(NetfilterRules, RendersEachFamilysRulesInOrderWithTheDefaultLast) {
    NetfilterRules::Options options{.outboundQueue = 7, .inboundQueue = 8, .bypass = true};
    auto settings = mixedSettings();

    EXPECT_EQ(chain(NetfilterRules::render(settings, Family::inet, options, false), "FENWARDEN-RULES"),
              (std::vector<std::string>{
                  "-d 192.168.0.0/16 -p tcp -m tcp --dport 53 -j NFQUEUE --queue-num 7 --queue-bypass",
                  "-d 192.168.0.0/16 -p udp -m udp --dport 53 -j NFQUEUE --queue-num 7 --queue-bypass",
                  "-p tcp -m tcp --dport 853 -j FENWARDEN-ALLOW",
                  "-p udp -m udp --dport 853 -j FENWARDEN-ALLOW",
                  "-d 203.0.113.5/32 -p udp -m udp -j FENWARDEN-DROP",
                  "-d 198.51.100.9/32 -p udp -m udp --dport 4500 -j FENWARDEN-ALLOW",
                  "-d 203.0.113.0/24 -s 198.51.100.2/32 -p tcp -m tcp --sport 5000 -j FENWARDEN-DROP",
                  "-j NFQUEUE --queue-num 7 --queue-bypass",
              }));
    // Rules with an IPv4 address vanish here and fc00::/7 appears, while the two port 853 lines
    // come from the :: entry alone. Without a port, any protocol needs only one line and no -p.
    EXPECT_EQ(chain(NetfilterRules::render(settings, Family::inet6, options, false), "FENWARDEN-RULES"),
              (std::vector<std::string>{
                  "-p tcp -m tcp --dport 853 -j FENWARDEN-ALLOW",
                  "-p udp -m udp --dport 853 -j FENWARDEN-ALLOW",
                  "-d fc00::/7 -j FENWARDEN-ALLOW",
                  "-j NFQUEUE --queue-num 7 --queue-bypass",
              }));
    EXPECT_EQ(NetfilterRules::unrenderable(settings).size(), 2u);
}

TEST(NetfilterRules, FailingClosedQueuesWithoutBypassAndJumpsAreAddedOnlyWhenAsked) {
    NEFilterSettings settings;
    settings.defaultAction = NEFilterAction::allow;
    // Without bypass the kernel drops packets sent to a queue that no program reads, which is what
    // failing closed means here.
    NetfilterRules::Options closed{.outboundQueue = 3, .inboundQueue = 4, .bypass = false};
    auto text = NetfilterRules::render(settings, Family::inet6, closed, true);

    EXPECT_EQ(text.find("--queue-bypass"), std::string::npos);
    // Only replies on connections whose mark has bit 0x40000000 go to the inbound queue, 4; the
    // mask ignores the other mark bits.
    EXPECT_NE(text.find("-A FENWARDEN-INPUT -m connmark --mark 0x40000000/0x40000000 -m conntrack --ctdir REPLY "
                        "-j NFQUEUE --queue-num 4\n"),
              std::string::npos);
    EXPECT_EQ(chain(text, "FENWARDEN-RULES"), std::vector<std::string>{"-j FENWARDEN-ALLOW"});
    EXPECT_NE(text.find("icmp6-port-unreachable"), std::string::npos);
    for (const char* jump : {"-I OUTPUT 1 -j FENWARDEN-OUTPUT", "-I INPUT 1 -j FENWARDEN-INPUT",
                             "-I OUTPUT 1 -j FENWARDEN-REJECT"}) {
        EXPECT_NE(text.find(jump), std::string::npos) << jump;
    }
    EXPECT_EQ(NetfilterRules::render(settings, Family::inet6, closed, false).find("-I "), std::string::npos);
}

// --- Against the kernel, in a network namespace of the test's own.

namespace {

// Runs `body` on a thread moved into a new network namespace; the tools the
// renderer starts from there inherit it. False when the machine forbids it.
bool inNewNetworkNamespace(const std::function<void()>& body) {
    bool entered = false;
    // unshare moves only the calling thread, so the test's own thread stays in its namespace. The
    // join orders the write to entered before the read below.
    std::thread([&] {
        if (unshare(CLONE_NEWNET) != 0) return;
        // Set before body runs: a fatal assertion returns from body early, and that must count as
        // a failure, not as a skip.
        entered = true;
        body();
    }).join();
    return entered;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Connects over loopback to a listener on `port`; answers the connect's errno (0 when it connected).
int connectError(int family, uint16_t port) {
    int listener = socket(family, SOCK_STREAM, 0);
    int client = socket(family, SOCK_STREAM, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    }
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    listen(listener, 4);
    // No accept is needed, as the kernel completes the handshake from the listen backlog. errno is
    // taken before the closes can change it.
    int result = connect(client, reinterpret_cast<sockaddr*>(&address), length) == 0 ? 0 : errno;
    close(client);
    close(listener);
    return result;
}

}  // namespace

TEST(NetfilterRules, TheKernelTakesTheRulesRefusesDropsAtOnceAndTheyCanBeRemoved) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    bool ran = inNewNetworkNamespace([] {
        if (system("ip link set lo up") != 0) return;
        using enum NENetworkRuleProtocol;
        NEFilterSettings settings;
        // Port 4001 is refused on loopback in both families and 4002 falls to the default. The
        // third rule has no usable address; apply must still succeed with it present.
        settings.rules = {rule("127.0.0.1", 32, "4001", TCP, NETrafficDirection::outbound, NEFilterAction::drop),
                          rule("::1", 128, "4001", any, NETrafficDirection::outbound, NEFilterAction::drop),
                          rule("no address", 0, "0", any, NETrafficDirection::any, NEFilterAction::drop)};
        settings.defaultAction = NEFilterAction::allow;
        NetfilterRules::Options options;

        ASSERT_TRUE(NetfilterRules::apply(settings, options));
        ASSERT_TRUE(NetfilterRules::apply(settings, options)) << "a second application refills";
        EXPECT_TRUE(NetfilterRules::installed());
        for (const char* tool : {"iptables-nft-save", "ip6tables-nft-save"}) {
            auto text = fenwarden::testing::commandOutput(tool);
            // The save tools print an inserted jump as -A. Exactly one shows that the second apply
            // did not add another.
            EXPECT_EQ(occurrences(text, "-A OUTPUT -j FENWARDEN-OUTPUT"), 1u) << text;
            EXPECT_EQ(occurrences(text, "-A OUTPUT -j FENWARDEN-REJECT"), 1u) << text;
        }
        for (int family : {AF_INET, AF_INET6}) {
            // connectError has a listener on this port, so the refusal comes from the rules and
            // not from a closed port.
            EXPECT_EQ(connectError(family, 4001), ECONNREFUSED) << family;
            EXPECT_EQ(connectError(family, 4002), 0) << family;
        }

        NetfilterRules::removeAll();
        EXPECT_FALSE(NetfilterRules::installed());
        for (const char* tool : {"iptables-nft-save", "ip6tables-nft-save"}) {
            EXPECT_EQ(fenwarden::testing::commandOutput(tool).find("FENWARDEN-"), std::string::npos) << tool;
        }
        // The connect that was refused above now gets through.
        EXPECT_EQ(connectError(AF_INET, 4001), 0);
    });
    if (!ran) GTEST_SKIP() << "network namespaces are not allowed here";
}
