#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/DynamicStore/StoreFields.h"

namespace platform {

class BusConnection;

// The network services of the store from NetworkManager on the bus: each
// connection as "Setup:/Network/Service/<uuid>" ("UserDefinedName"), its
// "/Interface" ("Type", "SubType") and "/DNS"; the primary connection as
// "PrimaryService" of "State:/Network/Global/IPv4". Renewed on its signals;
// without NetworkManager these keys are absent.
class ServiceSource : public std::enable_shared_from_this<ServiceSource> {
public:
    struct Connection {
        std::string uuid;
        std::string id;
        std::string type;  // NetworkManager's ("vpn", "wireguard", "802-3-ethernet" …)
        std::optional<std::string> vpnServiceType;
        std::vector<std::string> servers;
    };

    // Reads once before it returns.
    static std::shared_ptr<ServiceSource> start(DynamicStore& store, std::shared_ptr<BusConnection> bus);

    static StoreFields::Entries entries(const std::vector<Connection>& connections,
                                        const std::optional<std::string>& primary);

private:
    ServiceSource(DynamicStore& store, std::shared_ptr<BusConnection> bus);
    void renew();

    StoreFields fields;
    const std::shared_ptr<BusConnection> bus;
};

}  // namespace platform
