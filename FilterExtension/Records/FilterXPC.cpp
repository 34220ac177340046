#include "FilterExtension/Records/FilterXPC.h"

namespace fenwarden {

const std::vector<FilterXPC::Method>& FilterXPC::methods() {
    using K = platform::XPCKind;
    static const auto* const table = new std::vector<Method>{
        {"setConfiguration:reply:", {K::data}, K::flag},
        {"setMode:revertAfter:reply:", {K::text, K::number}, K::flag},
        {"statusWithReply:", {}, K::data},
        {"secureConnectionAppsWithReply:", {}, K::data},
        {"decideSecureConnectionApp:state:reply:", {K::text, K::text}, K::flag},
        {"clearLogWithReply:", {}, K::flag},
        {"blockLogWithLimit:reply:", {K::integer}, K::data},
        {"connectionsWithReply:", {}, K::data},
        {"trafficWithDays:reply:", {K::integer}, K::data},
        {"trafficMonthsWithReply:", {}, K::data},
        {"addressesWithSpan:reply:", {K::text}, K::data},
        {"clearTrafficWithReply:", {}, K::flag},
        {"launchedPrograms:reply:", {K::data}, K::data},
        {"externalAddressWithSite:echo:reply:", {K::text, K::text}, K::data},
        {"setSiteWatch:reply:", {K::data}, K::flag},
        {"tamselSettingsWithReply:", {}, K::data},
        {"takeTamselProgramsWithReply:", {}, K::flag},
        {"prepareRemovalWithReply:", {}, K::flag},
        {"cancelRemovalWithReply:", {}, K::flag},
        {"takeControlWithReply:", {}, K::flag},
    };
    return *table;
}

platform::XPCInterface FilterXPC::interface() {
    platform::XPCInterface made;
    for (const auto& method : methods()) made.add(std::string(method.selector), method.arguments, {method.reply});
    return made;
}

}  // namespace fenwarden
