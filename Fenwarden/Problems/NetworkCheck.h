#pragma once

// Whether the network still holds connections back behind a sign-in page
// (a captive portal): a plain HTTP request for the detection page of a
// captive-portal detection server, judged by its reply. A network that lets
// it through returns the server's small success page; a portal answers with
// its own page, a redirect or another status; a network that lets nothing
// through gives no reply. Each call stands alone; nothing is kept between.

#include <cstdint>
#include <functional>
#include <string>

#include "Platform/Dispatch/CancelToken.h"

namespace fenwarden {

class NetworkCheck {
public:
    enum class Answer {
        open,    // the success page came back
        closed,  // an HTTP reply, but not the success page
        none,    // no usable HTTP reply in time
    };

    // Where the request goes: the detection host on port 80 unless tests say
    // otherwise. The host is also the request's Host header.
    struct Target {
        std::string host;
        uint16_t port = 80;
        bool operator==(const Target&) const = default;
    };
    // The detection host of the build.
    static Target standardTarget();
    // The detection host's root over plain HTTP, which a portal can intercept:
    // the page the sign-in pause opens in the browser.
    static std::string signInPage();
    // The request's bytes for that host.
    static std::string request(const std::string& host);

    // Connects to each address of the target in turn, sends the request and
    // judges at most the first 4096 bytes of the reply, as soon as the page's
    // closing tag has arrived, the reply ended, or `timeout` seconds passed
    // (what has arrived by then). Every failure is `none`; so is a cancel,
    // unless the answer was already given. `done` runs exactly once, on a
    // worker thread or the check's own.
    static void ask(double timeout, std::function<void(Answer)> done, platform::CancelToken cancel = {},
                    Target target = standardTarget());

    NetworkCheck() = delete;
};

}  // namespace fenwarden
