#pragma once

// What the probes have learned about the services they ask, for the life of
// the process: which IP-echo services work, which hosts asked us to slow
// down, and which sites have no trace page. Never stored on disk.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FilterExtension/Records/SiteProbe/EchoServices.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

struct RequestMemory {
    struct EchoRecord {
        bool works = false;
        platform::Date at{};
        bool operator==(const EchoRecord&) const = default;
    };

    // By service host: the last verdict and when it was learned.
    std::map<std::string, EchoRecord> echoes{};
    // By site: since when its trace page gave no address (application only).
    std::map<std::string, platform::Date> noTrace{};
    // By host: not asked before this time; entries are replaced, never removed.
    std::map<std::string, platform::Date> pausedUntil{};

    static constexpr double workingFreshness = 3600;
    static constexpr double failingFreshness = 300;
    static constexpr double defaultPause = 600;
    static constexpr double shortestPause = 60;
    static constexpr double longestPause = 3600;

    // The remembered verdict while fresh: a working one for an hour, a failing
    // one for five minutes. A verdict from the future (the clock was set back)
    // is fresh.
    std::optional<bool> echoVerdict(const std::string& host, platform::Date now) const;
    // Pauses the host for the hint's seconds (a "Retry-After" value), held
    // to 60…3600; 600 when the hint is absent or no plain number.
    void pause(const std::string& host, const std::optional<std::string>& hint, platform::Date now);
    bool isPaused(const std::string& host, platform::Date now) const;

    bool operator==(const RequestMemory&) const = default;
};

// The process's one request memory, with the checks of echo services that are
// running now. Everything runs on its own serial queue; work handed to
// `withMemory` must not block.
class Requests {
public:
    using Verdict = std::optional<bool>;
    // Checks one echo service: works, fails or none; completes exactly once.
    using Check = std::function<void(const Echo&, std::function<void(Verdict)>)>;

    explicit Requests(Check check);
    // Checks with `SiteProbe::checkEcho`.
    static Requests& shared();

    // Whether the service works: from memory while fresh, else from one check
    // that every concurrent caller for that host joins. A true or false result
    // is remembered with the time it arrived. `completion` runs once, on a
    // worker thread.
    void echoWorks(const Echo& echo, std::function<void(Verdict)> completion);

    // Runs `work` on the memory's queue, one at a time with every other user.
    void withMemory(std::function<void(RequestMemory&)> work);

private:
    void checkArrived(const std::string& host, Verdict verdict);

    platform::DispatchQueue queue;
    const Check check;
    // On `queue` only.
    RequestMemory memory;
    std::map<std::string, std::vector<std::function<void(Verdict)>>> validations;
};

}  // namespace fenwarden
