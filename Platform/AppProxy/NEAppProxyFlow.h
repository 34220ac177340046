#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Data/Bytes.h"
#include "Platform/Network/NWEndpoint.h"
#include "Platform/Network/NWPathMonitor.h"

namespace platform {

// A flow of a program that the system hands to a proxy provider. Errors are
// errno values. Completions run on the host's threads; every method may be
// called from any thread.
class NEAppProxyFlow {
public:
    using Completion = std::function<void(std::optional<int> error)>;

    virtual ~NEAppProxyFlow() = default;

    // Opens the flow (with no local endpoint of the proxy's own).
    virtual void open(Completion completion) = 0;
    virtual void closeReadWithError(std::optional<int> error) = 0;
    virtual void closeWriteWithError(std::optional<int> error) = 0;

    // The interface the program's socket is bound to, if any.
    virtual std::optional<NWInterface> networkInterface() const = 0;
    // The signing identifier of the program that owns the flow.
    virtual std::string sourceAppSigningIdentifier() const = 0;
};

class NEAppProxyUDPFlow : public NEAppProxyFlow {
public:
    using Datagrams = std::vector<std::pair<Bytes, NWEndpoint>>;

    // One batch of datagrams with the endpoints the program sent them to;
    // none (or an error) once the flow ends.
    virtual void readDatagrams(std::function<void(std::optional<Datagrams>, std::optional<int> error)> completion) = 0;
    // Each datagram goes back to the program as sent by its endpoint.
    virtual void writeDatagrams(Datagrams datagrams, Completion completion) = 0;
};

class NEAppProxyTCPFlow : public NEAppProxyFlow {
public:
    // Bytes of the stream; empty or none at its end.
    virtual void readData(std::function<void(std::optional<Bytes>, std::optional<int> error)> completion) = 0;
    virtual void writeData(Bytes data, Completion completion) = 0;
    virtual NWEndpoint remoteEndpoint() const = 0;
};

}  // namespace platform
