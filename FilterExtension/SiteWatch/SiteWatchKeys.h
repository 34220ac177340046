#pragma once

// Small helpers the site exit watch's files share.

#include <string>

#include "FilterExtension/Records/SiteProbe/EchoServices.h"
#include "Platform/Time/Clock.h"

namespace fenwarden::sitewatch {

using platform::now;

// The exit key of a site through a tunnel: the host, one space, the tunnel.
inline std::string exitKey(const std::string& host, const std::string& tunnel) { return host + " " + tunnel; }
inline std::string hostOfKey(const std::string& key) { return key.substr(0, key.find(' ')); }

inline const char* kindText(SiteProbe::Outcome::Kind kind) {
    switch (kind) {
        case SiteProbe::Outcome::Kind::echo: return "echo";
        case SiteProbe::Outcome::Kind::siteTrace: return "site trace";
        case SiteProbe::Outcome::Kind::rewritten: return "rewritten";
        case SiteProbe::Outcome::Kind::noAnswer: break;
    }
    return "no answer";
}

}  // namespace fenwarden::sitewatch
