#pragma once

#include <optional>
#include <string>

#include "Platform/ContentFilter/NEFilterFlow.h"
#include "Platform/ContentFilter/NWHostEndpoint.h"

namespace platform {

// A flow of one socket: its family, type and protocol as the socket calls
// take them (`AF_INET6`, `SOCK_DGRAM`, `IPPROTO_UDP` …), its two endpoints as
// text, and the server name the system knows for the remote end, if any.
class NEFilterSocketFlow final : public NEFilterFlow {
public:
    struct Facts {
        UUID identifier = UUID::random();
        int socketFamily = 0;
        int socketType = 0;
        int socketProtocol = 0;
        std::optional<NWHostEndpoint> localEndpoint = std::nullopt;
        std::optional<NWHostEndpoint> remoteEndpoint = std::nullopt;
        std::optional<std::string> remoteHostname = std::nullopt;
        std::optional<Bytes> sourceAppAuditToken = std::nullopt;
        std::optional<Bytes> sourceProcessAuditToken = std::nullopt;
        NETrafficDirection direction = NETrafficDirection::outbound;
    };

    explicit NEFilterSocketFlow(Facts facts)
        : NEFilterFlow(facts.identifier, std::move(facts.sourceAppAuditToken),
                       std::move(facts.sourceProcessAuditToken), facts.direction),
          family(facts.socketFamily),
          type(facts.socketType),
          protocol(facts.socketProtocol),
          local(std::move(facts.localEndpoint)),
          remote(std::move(facts.remoteEndpoint)),
          hostname(std::move(facts.remoteHostname)) {}

    int socketFamily() const { return family; }
    int socketType() const { return type; }
    int socketProtocol() const { return protocol; }
    const std::optional<NWHostEndpoint>& localEndpoint() const { return local; }
    const std::optional<NWHostEndpoint>& remoteEndpoint() const { return remote; }
    const std::optional<std::string>& remoteHostname() const { return hostname; }

private:
    int family;
    int type;
    int protocol;
    std::optional<NWHostEndpoint> local;
    std::optional<NWHostEndpoint> remote;
    std::optional<std::string> hostname;
};

}  // namespace platform
