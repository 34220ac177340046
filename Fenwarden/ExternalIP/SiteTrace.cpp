/*
 * Asks a host's trace page for our address and remembers which hosts gave none. traceSite looks
 * into the shared request memory first and fetches only without a fresh mark; conclude then reads
 * the page, updates the mark and answers.
 */
#include "Fenwarden/ExternalIP/SiteTrace.h"

#include "Fenwarden/ExternalIP/FetchHTTPS.h"
#include "FilterExtension/Records/SiteProbe/ReplyReaders.h"
#include "FilterExtension/Records/SiteProbe/RequestMemory.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace {

using Done = std::function<void(std::optional<std::string>)>;

// Queued rather than called directly, so the caller's code does not run inside the memory access.
void answer(const Done& done, std::optional<std::string> address) {
    platform::DispatchQueue::global().async([done, address = std::move(address)] { done(address); });
}

// Notes what the page told about the host, then answers.
void conclude(const std::string& host, const FetchResult& result, const Done& done) {
    // A failed fetch says nothing about the page, so an existing mark stays as it was.
    if (result.kind == FetchResult::Kind::failed) return answer(done, std::nullopt);
    std::optional<std::string> address;
    if (result.kind == FetchResult::Kind::data) {
        address = SiteProbe::traceAddress(platform::text::decodeUTF8(result.body));
    }
    Requests::shared().withMemory([host, address, done](RequestMemory& memory) {
        if (address) {
            memory.noTrace.erase(host);
        } else {
            // Overwrites an older mark, which restarts the waiting time.
            memory.noTrace[host] = platform::now();
        }
        answer(done, address);
    });
}

}  // namespace

void traceSite(platform::HTTPSession& session, const std::string& host, Done done) {
    Requests::shared().withMemory([&session, host, done = std::move(done)](RequestMemory& memory) {
        auto marked = memory.noTrace.find(host);
        // A mark 3600 seconds old answers with nothing at once; from 86400 seconds on the host is
        // asked again.
        if (marked != memory.noTrace.end() && platform::now().secondsSince(marked->second) < noTraceRetry) {
            return answer(done, std::nullopt);
        }
        fetchHTTPS(session, "https://" + host + "/cdn-cgi/trace", traceCap, platform::CancelToken(),
                   [host, done](FetchResult result) { conclude(host, result, done); });
    });
}

}  // namespace fenwarden
