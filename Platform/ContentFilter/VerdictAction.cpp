/*
 * Translates the kinds of two verdict types into one action enum, with no default case, so that a
 * compiler warning about unhandled enumerators can point out a kind added later.
 */
#include "Platform/ContentFilter/VerdictAction.h"

#include "Platform/ContentFilter/NEFilterDataVerdict.h"
#include "Platform/ContentFilter/NEFilterNewFlowVerdict.h"

namespace platform {

NEFilterAction actionOf(const NEFilterNewFlowVerdict& verdict) {
    switch (verdict.kind()) {
        case NEFilterNewFlowVerdict::Kind::allow: return NEFilterAction::allow;
        case NEFilterNewFlowVerdict::Kind::drop: return NEFilterAction::drop;
        case NEFilterNewFlowVerdict::Kind::filterData: return NEFilterAction::filterData;
        // Leaves the switch for the final return, which also covers a value outside the
        // enumerators.
        case NEFilterNewFlowVerdict::Kind::pause: break;
    }
    return NEFilterAction::invalid;
}

NEFilterAction actionOf(const NEFilterDataVerdict& verdict) {
    switch (verdict.kind()) {
        case NEFilterDataVerdict::Kind::allow: return NEFilterAction::allow;
        case NEFilterDataVerdict::Kind::drop: return NEFilterAction::drop;
        // The flow stays under filtering after this verdict, so it shares the action of a new
        // flow's `filterData`.
        case NEFilterDataVerdict::Kind::passAndPeek: return NEFilterAction::filterData;
        case NEFilterDataVerdict::Kind::pause: break;
    }
    return NEFilterAction::invalid;
}

}  // namespace platform
