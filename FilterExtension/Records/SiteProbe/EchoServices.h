#pragma once

// Which public address the device reaches the internet through, by asking
// IP-echo services, and whether a watched site's traffic is diverted on its
// way: a plain request to an echo service that names the site in its Host
// header is answered by the echo service, unless something on the way routes
// it by name to the site, whose trace page then answers instead.
//
// Every operation completes exactly once, on a worker thread, and never
// fails: failures are outcomes or absent values. The memory of working and
// paused services is `Requests`'.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FilterExtension/Records/SiteProbe/SiteProbe.h"

namespace fenwarden {

struct Echo {
    // The connection's target and the key of the request memory.
    std::string host{};
    std::string name{};
    std::string path{};
    bool operator==(const Echo&) const = default;

    // The built-in services, "Amazon" then "Dyn"; their hosts are build settings.
    static const std::vector<Echo>& table();
    // The row an echo choice ("amazon", "dyn") names, else every row; keys
    // are case-sensitive.
    static std::vector<Echo> list(const std::optional<std::string>& preferring);
};

namespace SiteProbe {

struct Outcome {
    enum class Kind { echo, siteTrace, rewritten, noAnswer };

    Kind kind = Kind::noAnswer;
    // The address seen: `echo` and `siteTrace` only.
    std::string address{};

    static Outcome echo(std::string address) { return {Kind::echo, std::move(address)}; }
    static Outcome siteTrace(std::string address) { return {Kind::siteTrace, std::move(address)}; }
    static Outcome rewritten() { return {Kind::rewritten, {}}; }
    static Outcome noAnswer() { return {}; }
    bool isDefinite() const { return kind == Kind::echo || kind == Kind::siteTrace; }
    bool operator==(const Outcome&) const = default;
};

// A site that serves "/cdn-cgi/trace" (a build setting).
const std::string& traceHost();

// A plain request to port 80, unless `connectTo` is paused. A 429 gives
// nothing, and pauses `connectTo` only when the Host header named it too.
// Cancelling `cancel` ends the request at once.
void get(const std::string& connectTo, const std::string& path, const std::string& host,
         std::optional<std::string> interface, bool avoidTunnels, bool throughTunnel,
         std::function<void(Reply)> completion, platform::CancelToken cancel = {});

// Whether the service answers its own plain request with an address; none
// when it gave no usable reply or a server error.
void checkEcho(const Echo& echo, std::function<void(std::optional<bool>)> completion);

// Asks the services one after another, each beside its own check, until one
// gives an address. Cancelling `cancel` ends the request under way at once
// and asks no further service: the outcome is then `noAnswer` or what that
// request had.
void measure(const std::string& site, std::vector<Echo> echoes, std::optional<std::string> interface,
             bool avoidTunnels, bool throughTunnel, std::function<void(Outcome)> completion,
             platform::CancelToken cancel = {});

// The echo service's address over HTTPS, past the tunnels: `echo` or `noAnswer`.
void secureEcho(const std::string& host, const std::string& path, std::optional<std::string> interface,
                std::function<void(Outcome)> completion);

// The address the trace host's own trace page reports, reached through each
// echo service in turn.
void traceHostExit(std::optional<std::string> interface, bool throughTunnel,
                   std::function<void(std::optional<std::string>)> completion);

// Runs `body` on each candidate, candidate i starting i × stagger seconds
// after the first. The first `echo` or `siteTrace` wins and wakes the
// candidates still sleeping, which end with `noAnswer`; a body that has
// started is never interrupted, and the result waits for every body.
using CandidateBody = std::function<void(const std::vector<Echo>&, std::function<void(Outcome)>)>;
void firstAnswer(std::vector<std::vector<Echo>> among, double stagger, CandidateBody body,
                 std::function<void(Outcome)> completion);

}  // namespace SiteProbe

}  // namespace fenwarden
