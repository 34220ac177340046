/*
 * Fills and searches a table that maps each selector to its argument and reply kinds.
 */
#include "Platform/Control/XPCInterface.h"

#include "Platform/Support/Fatal.h"

namespace platform {

XPCInterface& XPCInterface::add(std::string selector, std::vector<XPCKind> arguments, std::vector<XPCKind> reply) {
    if (methods.contains(selector)) detail::fatalError("XPCInterface: selector declared twice: " + selector);
    // The key needs its own copy, because the next call moves `selector` into the Method.
    auto key = selector;
    methods.emplace(std::move(key), Method{std::move(selector), std::move(arguments), std::move(reply)});
    return *this;
}

const XPCInterface::Method* XPCInterface::method(std::string_view selector) const {
    // The map's std::less<> compares the view directly, building no temporary string.
    auto found = methods.find(selector);
    return found == methods.end() ? nullptr : &found->second;
}

}  // namespace platform
