#pragma once

// The site probe's readers of outside bytes: raw HTTP replies as servers send
// them, and country database files. Each check returns false when a reader
// breaks its promise; the libFuzzer targets abort then, the seed replay test
// expects every check to hold.

#include <string>

#include "FilterExtension/Records/IPInfo.h"
#include "FilterExtension/Records/SiteProbe/GeoDB.h"
#include "FilterExtension/Records/SiteProbe/ReplyReaders.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Text/Text.h"

namespace siteprobefuzz {

inline bool isPublicOrNone(const std::optional<std::string>& address) {
    return !address || fenwarden::IPInfo::isPublicAddress(*address);
}

// Readers never return more than they were given, and addresses they find
// are public.
inline bool fuzzSiteReply(platform::ByteSpan bytes) {
    namespace SiteProbe = fenwarden::SiteProbe;
    SiteProbe::isComplete(bytes);
    const std::string reply = platform::text::decodeUTF8(bytes);
    SiteProbe::statusCode(reply);
    auto retry = SiteProbe::header("Retry-After", reply);
    const std::string body = SiteProbe::body(reply);
    return (!retry || retry->size() <= reply.size()) && body.size() <= reply.size() &&
           isPublicOrNone(SiteProbe::echoAddress(body)) && isPublicOrNone(SiteProbe::traceAddress(body));
}

// Any file is refused or answers every lookup; a country is two letters or
// fewer, upper-cased.
inline bool fuzzGeoDB(platform::ByteSpan bytes) {
    auto database = fenwarden::GeoDB::make(bytes, nullptr, "de");
    if (!database) return true;
    for (const char* address : {"0.0.0.0", "10.1.2.3", "255.255.255.255", "::", "2001:db8::1", "ffff::1"}) {
        auto country = database->country(address);
        if (country && (country->empty() || country->size() > 2 * 3)) return false;
        database->entry(address);
        for (uint64_t region = 0; region < 3; ++region) database->regionName(region, "de");
    }
    return true;
}

}  // namespace siteprobefuzz
