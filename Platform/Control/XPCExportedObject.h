#pragma once

#include <string>

#include "Platform/Control/XPCReply.h"
#include "Platform/Control/XPCValue.h"

namespace platform {

// The object a server exports on a control connection.
class XPCExportedObject {
public:
    virtual ~XPCExportedObject() = default;

    // One call of a method of the connection's exported interface. Runs on
    // the connection's serial queue, one call at a time in arrival order; the
    // arguments have the kinds the interface declares, so reading them with
    // std::get cannot fail. `XPCConnection::current()` is the calling
    // connection while this runs. The reply may be called here or later from
    // any thread.
    virtual void invoke(const std::string& selector, const XPCValues& arguments, XPCReply reply) = 0;
};

}  // namespace platform
