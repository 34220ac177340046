/*
 * Delivers the outcome of one control call at most once. An answer, a failure and the end of the
 * shared state all lead to finish, where the once-flag lets a single caller through to the
 * handler.
 */
#include "Platform/Control/XPCReply.h"

#include "Platform/Control/XPCLog.h"
#include "Platform/Dispatch/OnceFlag.h"

namespace platform {

class XPCReply::State {
public:
    State(std::vector<XPCKind> kinds, Delivery deliver) : kinds(std::move(kinds)), deliver(std::move(deliver)) {}

    // The last copy is gone: a reply that never came is "no reply".
    ~State() { finish(std::nullopt); }

    void answer(XPCValues values) {
        if (!matchesKinds(values, kinds)) {
            detail::xpcLog().error("control reply of the wrong kinds dropped");
            finish(std::nullopt);
            return;
        }
        finish(std::move(values));
    }

    void finish(std::optional<XPCValues> values) {
        if (!answered.claim()) return;
        // Moved out and cleared first, so what the handler captured is released when this call
        // returns, even while copies of the reply live on.
        auto handler = std::move(deliver);
        deliver = nullptr;
        if (handler) handler(std::move(values));
    }

private:
    const std::vector<XPCKind> kinds;
    Delivery deliver;
    OnceFlag answered;
};

XPCReply::XPCReply(std::vector<XPCKind> kinds, Delivery deliver)
    : state(std::make_shared<State>(std::move(kinds), std::move(deliver))) {}

void XPCReply::operator()(XPCValues values) const { state->answer(std::move(values)); }

void XPCReply::fail() const { state->finish(std::nullopt); }

}  // namespace platform
