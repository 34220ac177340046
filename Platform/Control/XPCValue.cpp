/*
 * Names the value kinds and compares a list of values with a declared list of kinds, by length
 * first and then position by position.
 */
#include "Platform/Control/XPCValue.h"

namespace platform {

std::string_view toString(XPCKind kind) {
    switch (kind) {
        case XPCKind::flag: return "flag";
        case XPCKind::integer: return "integer";
        case XPCKind::number: return "number";
        case XPCKind::text: return "text";
        case XPCKind::data: return "data";
    }
    return "unknown";
}

bool matchesKinds(const XPCValues& values, const std::vector<XPCKind>& kinds) {
    // Equal lengths keep kinds[index] in range below; two empty lists match.
    if (values.size() != kinds.size()) return false;
    for (size_t index = 0; index < values.size(); ++index)
        if (kindOf(values[index]) != kinds[index]) return false;
    return true;
}

}  // namespace platform
