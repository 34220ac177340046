#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Control/XPCValue.h"

namespace platform {

// The reply block of one control call. A handle: copies share one reply, so
// it can be captured into queued work and called later from any thread.
//
// Exactly one outcome is delivered: the first call delivers its values and
// later calls do nothing. When the last copy goes away without having been
// called, or on `fail()`, the outcome is "no reply", so a handler that forgets
// to answer never leaves its caller waiting. Values of other kinds than the
// method's reply declares are a programming error of the handler: they are
// logged and delivered as "no reply".
//
// Connections make the replies of their calls; tests of an exported object
// make their own:
//
//     std::optional<XPCValues> answer;
//     object.invoke("statusWithReply:", {}, XPCReply({XPCKind::data}, [&](auto values) { answer = values; }));
class XPCReply {
public:
    // Receives the reply's values, or nothing for "no reply". Runs once, on
    // the thread that answers, fails or drops the last copy.
    using Delivery = std::function<void(std::optional<XPCValues> values)>;

    XPCReply(std::vector<XPCKind> kinds, Delivery deliver);

    void operator()(XPCValues values) const;
    void fail() const;

private:
    class State;
    std::shared_ptr<State> state;
};

}  // namespace platform
