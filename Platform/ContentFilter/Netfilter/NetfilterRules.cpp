/*
 * Turns filter settings into restore text for the packet filter, feeds it to the system tools as
 * child processes, and can take the result out again. An apply first asks whether the jumps from
 * the base chains stand, so a repeated apply refills chains without adding jumps. In the text a
 * packet first meets the marks of earlier verdicts, then the rules in order, then the default; the
 * filter table refuses what the mangle table marked as dropped. DNS interception has its own
 * chains, routing rule and route, and removes old ones before installing. The rules themselves
 * live in the kernel, not here.
 */
#include "Platform/ContentFilter/Netfilter/NetfilterRules.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>
#include <span>

#include "Platform/Logging/Logger.h"

// POSIX leaves this declaration to the program; `runTool` passes it on as the child's environment.
extern char** environ;

namespace platform {

namespace {

// Made on first use and never deleted, so the reference stays valid even while other static
// objects are torn down at exit.
const Logger& log() {
    static const Logger* const instance = new Logger("tech.tavrin.fenwarden", "netfilter");
    return *instance;
}

using Family = NetfilterRules::Family;

struct Jump {
    const char* table;
    const char* base;
    const char* chain;
};

// Rendering, the presence check and the removal all walk this table, so a jump added here is
// handled by all three. Its chain must also be listed below for the same table, or the restore
// would jump to a chain that does not exist.
constexpr Jump jumps[] = {
    {"mangle", "OUTPUT", "FENWARDEN-OUTPUT"},
    {"mangle", "INPUT", "FENWARDEN-INPUT"},
    {"filter", "OUTPUT", "FENWARDEN-REJECT"},
};

// These lists serve both to declare the chains and to delete them. A chain that a rule names but
// no list holds would make the restore fail.
constexpr const char* mangleChains[] = {"FENWARDEN-OUTPUT", "FENWARDEN-INPUT", "FENWARDEN-SETTLE",
                                        "FENWARDEN-ALLOW", "FENWARDEN-DROP", "FENWARDEN-RULES"};
constexpr const char* filterChains[] = {"FENWARDEN-REJECT"};

std::string hex(uint32_t value) {
    // The longest result is "0x" with eight digits and the final null, 11 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// The bits serve as value and as mask, so other bits do not matter: 0x40000000/0x40000000 matches
// a mark of 0xC0000000 as well as 0x40000004.
std::string markMatch(const char* module, uint32_t bits) {
    return "-m " + std::string(module) + " --mark " + hex(bits) + "/" + hex(bits);
}

// With bypass off, the kernel drops the queued packets while no program listens on the queue.
std::string queueTarget(uint16_t number, bool bypass) {
    return "-j NFQUEUE --queue-num " + std::to_string(number) + (bypass ? " --queue-bypass" : "");
}

struct Network {
    Family family;
    std::string text;  // address/prefix, empty for every address
};

// An address of either family with its prefix; nothing for names, bad text or
// a prefix longer than the address.
std::optional<Network> parseNetwork(const std::string& address, size_t prefix) {
    unsigned char buffer[16];
    Family family;
    size_t bits;
    // `inet_pton` takes numeric addresses only and resolves nothing, so a host name fails both
    // attempts. No text is valid in both families, which makes the family certain.
    if (inet_pton(AF_INET, address.c_str(), buffer) == 1) {
        family = Family::inet;
        bits = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) {
        family = Family::inet6;
        bits = 128;
    } else {
        return std::nullopt;
    }
    if (prefix > bits) return std::nullopt;
    return Network{family, prefix == 0 ? "" : address + "/" + std::to_string(prefix)};
}

// A port number, or nothing for any port ("0", empty or non-numeric text).
std::optional<uint16_t> parsePort(const std::string& text) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "80x" stops before its end, and "70000" parses but is out
    // of range. Both then count as any port.
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

// The text that ends a rule line. An invalid action has none, so its rule is skipped, or the
// default line is left out.
std::optional<std::string> targetOf(NEFilterAction action, const NetfilterRules::Options& options) {
    switch (action) {
        case NEFilterAction::allow: return "-j FENWARDEN-ALLOW";
        case NEFilterAction::drop: return "-j FENWARDEN-DROP";
        case NEFilterAction::filterData: return queueTarget(options.outboundQueue, options.bypass);
        case NEFilterAction::invalid: break;
    }
    return std::nullopt;
}

// The lines of one rule in one family: none when it belongs to the other
// family, cannot be rendered or applies only to inbound flows (which this
// host does not filter); two when it names a port for any protocol.
std::vector<std::string> ruleLines(const NEFilterRule& rule, Family family, const NetfilterRules::Options& options) {
    const auto& network = rule.networkRule;
    if (network.direction == NETrafficDirection::inbound) return {};
    auto target = targetOf(rule.action, options);
    auto remote = parseNetwork(network.remoteNetwork.hostname, network.remotePrefix);
    if (!target || !remote || remote->family != family) return {};
    // The chain hangs off OUTPUT, so the remote side is the destination and the local side the
    // source.
    std::string addresses = remote->text.empty() ? "" : " -d " + remote->text;
    std::optional<uint16_t> localPort;
    if (network.localNetwork) {
        auto local = parseNetwork(network.localNetwork->hostname, network.localPrefix);
        // A local address that is bad or of the other family drops the whole rule; leaving out
        // just the source match would widen the rule to every local address.
        if (!local || local->family != family) return {};
        if (!local->text.empty()) addresses += " -s " + local->text;
        localPort = parsePort(network.localNetwork->port);
    }
    auto remotePort = parsePort(network.remoteNetwork.port);
    std::string ports;
    if (remotePort) ports += " --dport " + std::to_string(*remotePort);
    if (localPort) ports += " --sport " + std::to_string(*localPort);

    std::vector<const char*> protocols;
    switch (network.protocol) {
        case NENetworkRuleProtocol::TCP: protocols = {"tcp"}; break;
        case NENetworkRuleProtocol::UDP: protocols = {"udp"}; break;
        case NENetworkRuleProtocol::any: protocols = ports.empty() ? std::vector<const char*>{nullptr}
                                                                   : std::vector<const char*>{"tcp", "udp"};
    }
    std::vector<std::string> lines;
    for (const char* protocol : protocols) {
        std::string matches = addresses;
        if (protocol) matches += " -p " + std::string(protocol) + " -m " + protocol + ports;
        lines.push_back("-A FENWARDEN-RULES" + matches + " " + *target);
    }
    return lines;
}

// Opens a table section, which the caller must close with COMMIT. Under --noflush a chain line
// creates the chain or empties an existing one of that name, and leaves other chains alone, so
// refilling never doubles our rules.
void declare(std::string& text, const char* table, std::span<const char* const> chains, bool withJumps) {
    text.append("*").append(table).append("\n");
    for (const char* chain : chains) text.append(":").append(chain).append(" - [0:0]\n");
    if (!withJumps) return;
    for (const auto& jump : jumps) {
        // The view makes this a comparison of text; two plain pointers would be compared by
        // address.
        if (std::string_view(jump.table) != table) continue;
        // Inserted at position 1, ahead of rules others put in the base chain, and after the chain
        // lines because the target must exist by then.
        text.append("-I ").append(jump.base).append(" 1 -j ").append(jump.chain).append("\n");
    }
}

// The status is the tool's exit code, or -1 when it could not be started or did not exit normally.
struct ToolResult {
    int status = -1;
    std::string errors;
};

// Runs a tool with `input` on its standard input; its standard error is kept.
ToolResult runTool(const std::vector<std::string>& arguments, const std::string& input) {
    // Close-on-exec keeps the raw pipe ends out of the child; the copies made by dup2 stay open.
    // If the child inherited the write end of its own input, it would never see that input end.
    int in[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return {-1, "pipe failed"};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    // The pointers borrow from `arguments`, which outlives the spawn. The cast only fits the
    // signature, as the strings are not written to.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies now. Were the parent to keep the write end of the error pipe,
    // the read loop below would never meet the end.
    close(in[0]);
    close(err[1]);
    ToolResult result;
    if (spawned == 0) {
        size_t written = 0;
        // A write may take just part of the text, so the loop goes on from `written`; an
        // interrupted one is repeated.
        while (written < input.size()) {
            ssize_t count = write(in[1], input.data() + written, input.size() - written);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            written += static_cast<size_t>(count);
        }
    }
    // Closing is what tells the tool that its input is complete; a restore tool waits for that
    // before it exits.
    close(in[1]);
    char buffer[4096];
    ssize_t count;
    while ((count = read(err[0], buffer, sizeof buffer)) != 0) {
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) break;
        // Beyond the limit, output is still read but thrown away, so a talkative tool is not stuck
        // on a full pipe.
        if (result.errors.size() < 65536) result.errors.append(buffer, static_cast<size_t>(count));
    }
    close(err[0]);
    if (spawned != 0) return {-1, std::string("cannot run ") + arguments[0]};
    int status = 0;
    // Repeated only when a signal interrupts the wait; it also reaps the child, so no zombie
    // remains.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// By full path: the daemon runs as root and never lets its environment's
// PATH choose the program that writes the firewall.
const char* restoreTool(Family family) {
    return family == Family::inet ? "/usr/sbin/iptables-nft-restore" : "/usr/sbin/ip6tables-nft-restore";
}

const char* tableTool(Family family) {
    return family == Family::inet ? "/usr/sbin/iptables-nft" : "/usr/sbin/ip6tables-nft";
}

// -C exits with 0 when exactly this rule stands in the base chain. A tool that cannot be run also
// counts as an absent jump.
bool jumpPresent(Family family, const Jump& jump) {
    return runTool({tableTool(family), "-w", "-t", jump.table, "-C", jump.base, "-j", jump.chain}, "").status == 0;
}

bool allJumpsPresent(Family family) {
    for (const auto& jump : jumps) {
        if (!jumpPresent(family, jump)) return false;
    }
    return true;
}

constexpr Family families[] = {Family::inet, Family::inet6};

}  // namespace

std::string NetfilterRules::render(const NEFilterSettings& settings, Family family, const Options& options,
                                   bool withJumps) {
    const std::string ours = hex(markMask);
    std::string text;
    declare(text, "mangle", mangleChains, withJumps);
    // Our bits on a packet are a verdict coming back from the queue.
    text += "-A FENWARDEN-OUTPUT -m mark ! --mark 0x0/" + ours + " -j FENWARDEN-SETTLE\n";
    // Must come before the next rule, which accepts a connection with any of our bits; swapped,
    // connections under inspection would pass without being queued.
    text += "-A FENWARDEN-OUTPUT " + markMatch("connmark", inspectMark) + " " +
            queueTarget(options.outboundQueue, options.bypass) + "\n";
    // Accepting ends only the mangle table. A connection marked as dropped still reaches the
    // filter table, where it is refused.
    text += "-A FENWARDEN-OUTPUT -m connmark ! --mark 0x0/" + ours + " -j ACCEPT\n";
    // Only connections without any of our bits get this far, so the rules are asked about
    // undecided connections alone.
    text += "-A FENWARDEN-OUTPUT -j FENWARDEN-RULES\n";
    // The reply direction limits this to answers on connections opened from this machine; what a
    // remote side opened is in the original direction when it comes in.
    text += "-A FENWARDEN-INPUT " + markMatch("connmark", inspectMark) + " -m conntrack --ctdir REPLY " +
            queueTarget(options.inboundQueue, options.bypass) + "\n";
    // Saving must precede clearing, or the verdict would be lost. A packet marked 0x20000005 on a
    // connection marked 0x7 leaves the connection at 0x20000007, and the next rule turns the
    // packet's mark into 0x5.
    text += "-A FENWARDEN-SETTLE -j CONNMARK --save-mark --nfmask " + ours + " --ctmask " + ours + "\n";
    text += "-A FENWARDEN-SETTLE -j MARK --and-mark " + hex(~markMask) + "\n";
    text += "-A FENWARDEN-SETTLE -j ACCEPT\n";
    // With this mask only the top four bits of the connection mark are replaced; the lower 28 keep
    // what others stored there.
    text += "-A FENWARDEN-ALLOW -j CONNMARK --set-xmark " + hex(allowMark) + "/" + ours + "\n";
    text += "-A FENWARDEN-ALLOW -j ACCEPT\n";
    text += "-A FENWARDEN-DROP -j CONNMARK --set-xmark " + hex(dropMark) + "/" + ours + "\n";
    // REJECT belongs to the filter table, so the packet is let through here and refused there by
    // its connection mark.
    text += "-A FENWARDEN-DROP -j ACCEPT\n";
    // The first matching line wins, since each target ends in an accept or the queue. The order of
    // the settings is therefore the order of precedence.
    for (const auto& rule : settings.rules) {
        for (const auto& line : ruleLines(rule, family, options)) text += line + "\n";
    }
    // Without a default line, an unmatched packet returns to OUTPUT and goes on to the rules after
    // our jump.
    if (auto target = targetOf(settings.defaultAction, options)) text += "-A FENWARDEN-RULES " + *target + "\n";
    text += "COMMIT\n";

    declare(text, "filter", filterChains, withJumps);
    const std::string refused = markMatch("connmark", dropMark) + " -m conntrack --ctdir ORIGINAL";
    // The tcp line has to be first, because the next one names no protocol and would answer tcp
    // with an ICMP error instead of a reset.
    text += "-A FENWARDEN-REJECT " + refused + " -p tcp -j REJECT --reject-with tcp-reset\n";
    text += "-A FENWARDEN-REJECT " + refused + " -j REJECT --reject-with " +
            (family == Family::inet ? "icmp-port-unreachable" : "icmp6-port-unreachable") + "\n";
    text += "COMMIT\n";
    return text;
}

// Only addresses are judged here, for both families at once: a prefix of 33 on an IPv4 address is
// listed, an invalid action is not.
std::vector<NEFilterRule> NetfilterRules::unrenderable(const NEFilterSettings& settings) {
    std::vector<NEFilterRule> left;
    for (const auto& rule : settings.rules) {
        const auto& network = rule.networkRule;
        bool remote = parseNetwork(network.remoteNetwork.hostname, network.remotePrefix).has_value();
        bool local = !network.localNetwork ||
                     parseNetwork(network.localNetwork->hostname, network.localPrefix).has_value();
        if (!remote || !local) left.push_back(rule);
    }
    return left;
}

bool NetfilterRules::apply(const NEFilterSettings& settings, const Options& options) {
    for (const auto& rule : unrenderable(settings)) {
        log().error("system rule left out: no address in %{public}s/%ld",
                    rule.networkRule.remoteNetwork.hostname, static_cast<long>(rule.networkRule.remotePrefix));
    }
    bool ok = true;
    for (Family family : families) {
        // The jumps are checked anew for each apply, so those that something else flushed from the
        // base chains are put back.
        auto text = render(settings, family, options, !allJumpsPresent(family));
        auto result = runTool({restoreTool(family), "-w", "--noflush"}, text);
        // A refusal in one family does not stop the other, so false can mean that one of the two
        // took the new rules.
        if (result.status != 0) {
            log().error("%{public}s refused the rules: %{public}s", restoreTool(family), result.errors);
            ok = false;
        }
    }
    return ok;
}

bool NetfilterRules::installed() {
    for (Family family : families) {
        if (!allJumpsPresent(family)) return false;
    }
    return true;
}

void NetfilterRules::removeAll() {
    for (Family family : families) {
        for (const auto& jump : jumps) {
            // -D removes one matching rule per run, so the loop goes on until none is found; the
            // break prevents an endless loop when deleting fails.
            while (jumpPresent(family, jump)) {
                if (runTool({tableTool(family), "-w", "-t", jump.table, "-D", jump.base, "-j", jump.chain}, "")
                        .status != 0) {
                    break;
                }
            }
        }
        // All are emptied before any is deleted: a chain still jumped to cannot go.
        for (const char* verb : {"-F", "-X"}) {
            // The results are ignored: a chain that does not exist merely makes its run fail.
            for (const char* chain : mangleChains) runTool({tableTool(family), "-w", "-t", "mangle", verb, chain}, "");
            for (const char* chain : filterChains) runTool({tableTool(family), "-w", "-t", "filter", verb, chain}, "");
        }
    }
}

namespace {

struct DNSJump {
    const char* table;
    const char* base;
    const char* chain;
};

// Kept apart from `jumps`, so applying or removing the filter rules leaves DNS interception alone.
// A UDP query meets them in this order: marked on its way out, then taken when it comes back in
// over the loopback.
constexpr DNSJump dnsJumps[] = {
    {"mangle", "OUTPUT", "FENWARDEN-DNS-MARK"},
    {"mangle", "PREROUTING", "FENWARDEN-DNS-TAKE"},
    {"nat", "OUTPUT", "FENWARDEN-DNS-REDIRECT"},
};

const char* routeTool() { return "/usr/sbin/ip"; }

// Adding and deleting build the same selector, so a deletion matches the rule that was added,
// provided the marks and table are the same.
std::vector<std::string> routeRule(Family family, const NetfilterRules::DNSInterception& interception,
                                   const char* verb) {
    return {routeTool(), family == Family::inet ? "-4" : "-6", "rule", verb, "fwmark",
            hex(interception.routeMark) + "/" + hex(interception.routeMark), "lookup",
            std::to_string(interception.routeTable)};
}

// A local route for every address makes the kernel deliver marked packets to this machine whatever
// their destination. It sits in its own table, so unmarked traffic never consults it through our
// rule.
std::vector<std::string> localRoute(Family family, const NetfilterRules::DNSInterception& interception,
                                    const char* verb) {
    return {routeTool(), family == Family::inet ? "-4" : "-6", "route", verb, "local",
            family == Family::inet ? "0.0.0.0/0" : "::/0", "dev", "lo", "table",
            std::to_string(interception.routeTable), "proto", "245"};
}

}  // namespace

std::string NetfilterRules::renderDNSInterception(const DNSInterception& interception, Family family) {
    const std::string exempt = "-m mark --mark " + hex(interception.exemptMark) + "/" + hex(interception.exemptMark);
    const std::string route = hex(interception.routeMark) + "/" + hex(interception.routeMark);
    const std::string loopback = family == Family::inet ? "127.0.0.1" : "::1";
    // Queries to this machine's own addresses (a local resolver) pass; its
    // upstream queries are taken like any other.
    const std::string away = "-p udp -m udp --dport 53 -m addrtype ! --dst-type LOCAL";
    std::string text = "*mangle\n:FENWARDEN-DNS-MARK - [0:0]\n:FENWARDEN-DNS-TAKE - [0:0]\n";
    // Returning first keeps the proxy's own upstream queries from being marked and sent back to
    // the proxy in a loop.
    text += "-A FENWARDEN-DNS-MARK " + exempt + " -j RETURN\n";
    // Changing the mark in the mangle OUTPUT chain makes the kernel route the packet again, which
    // is when the routing rule takes effect.
    text += "-A FENWARDEN-DNS-MARK " + away + " -j MARK --set-xmark " + route + "\n";
    // TPROXY leaves the destination address in the packet as it was, so the proxy can still see
    // which server was asked.
    text += "-A FENWARDEN-DNS-TAKE -i lo -p udp -m udp --dport 53 -m mark --mark " + route + " -j TPROXY --on-port " +
            std::to_string(interception.udpPort) + " --on-ip " + loopback + " --tproxy-mark " + route + "\n";
    text += "COMMIT\n*nat\n:FENWARDEN-DNS-REDIRECT - [0:0]\n";
    text += "-A FENWARDEN-DNS-REDIRECT " + exempt + " -j RETURN\n";
    text += "-A FENWARDEN-DNS-REDIRECT -p tcp -m tcp --dport 53 -m addrtype ! --dst-type LOCAL -j REDIRECT --to-ports " +
            std::to_string(interception.tcpPort) + "\n";
    text += "COMMIT\n";
    return text;
}

bool NetfilterRules::applyDNSInterception(const DNSInterception& interception) {
    // Clearing first keeps jumps and routing rules from piling up over repeated calls.
    removeDNSInterception(interception);
    bool ok = true;
    for (Family family : families) {
        auto result = runTool({restoreTool(family), "-w", "--noflush"}, renderDNSInterception(interception, family));
        for (const auto& jump : dnsJumps) {
            // Each step runs only after the former succeeded, so `result` still holds the first
            // failure when it is logged.
            if (result.status != 0) break;
            result = runTool({tableTool(family), "-w", "-t", jump.table, "-I", jump.base, "1", "-j", jump.chain}, "");
        }
        if (result.status == 0) result = runTool(localRoute(family, interception, "replace"), "");
        // Comes last, so the table already has its route when the rule starts sending packets
        // there.
        if (result.status == 0) result = runTool(routeRule(family, interception, "add"), "");
        if (result.status != 0) {
            log().error("the DNS interception was refused: %{public}s", result.errors);
            ok = false;
        }
    }
    return ok;
}

// The routing rule and route are found by the marks and table given, so these must equal the ones
// used for installing; the chains go by fixed names.
void NetfilterRules::removeDNSInterception(const DNSInterception& interception) {
    for (Family family : families) {
        // Each run deletes one rule; a failure means that none is left.
        while (runTool(routeRule(family, interception, "del"), "").status == 0) {
        }
        runTool(localRoute(family, interception, "del"), "");
        for (const auto& jump : dnsJumps) {
            while (runTool({tableTool(family), "-w", "-t", jump.table, "-D", jump.base, "-j", jump.chain}, "").status ==
                   0) {
            }
        }
        for (const char* verb : {"-F", "-X"}) {
            for (const auto& jump : dnsJumps) runTool({tableTool(family), "-w", "-t", jump.table, verb, jump.chain}, "");
        }
    }
}

}  // namespace platform
