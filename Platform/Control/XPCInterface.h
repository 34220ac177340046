#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Control/XPCValue.h"

namespace platform {

// The methods of a control protocol: for each selector, the kinds of its
// arguments and of the values its reply carries. Both ends of a connection
// hold the same interface; a request or reply whose selector is unknown or
// whose values are of other kinds is a protocol fault that closes the
// connection.
//
//     platform::XPCInterface filter;
//     filter.add("setMode:revertAfter:reply:", {XPCKind::text, XPCKind::number}, {XPCKind::flag});
//     filter.add("statusWithReply:", {}, {XPCKind::data});
class XPCInterface {
public:
    struct Method {
        std::string selector;
        std::vector<XPCKind> arguments;
        std::vector<XPCKind> reply;

        bool operator==(const Method&) const = default;
    };

    // Declaring a selector twice is a programming error and stops the process.
    XPCInterface& add(std::string selector, std::vector<XPCKind> arguments, std::vector<XPCKind> reply);

    // Null for an unknown selector.
    const Method* method(std::string_view selector) const;

    bool operator==(const XPCInterface&) const = default;

private:
    std::map<std::string, Method, std::less<>> methods;
};

}  // namespace platform
