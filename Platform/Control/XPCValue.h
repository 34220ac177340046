#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Data/Bytes.h"

namespace platform {

// The kinds of value a control call carries, in arguments and in replies.
enum class XPCKind {
    flag,     // bool
    integer,  // int64_t
    number,   // double, infinities and NaN included
    text,     // std::string, UTF-8
    data,     // Bytes
};

std::string_view toString(XPCKind kind);

// One argument or reply value; the alternative's index is its XPCKind.
using XPCValue = std::variant<bool, int64_t, double, std::string, Bytes>;
using XPCValues = std::vector<XPCValue>;

inline XPCKind kindOf(const XPCValue& value) { return XPCKind(value.index()); }

// Whether the values are exactly of the kinds, in order.
bool matchesKinds(const XPCValues& values, const std::vector<XPCKind>& kinds);

}  // namespace platform
