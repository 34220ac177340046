#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/DynamicStore/StoreFields.h"

namespace platform {

class BusConnection;
class FolderWatch;

// The DNS servers of the store: "ServerAddresses" of
// "State:/Network/Global/DNS" and of "State:/Network/Service/<link>/DNS".
// With systemd-resolved on the bus they are its global servers and those of
// the links that take the default route, renewed on its property changes;
// without it, the nameservers of resolv.conf, renewed when the file (or the
// file its link names) is replaced.
class DNSSource : public std::enable_shared_from_this<DNSSource> {
public:
    struct Link {
        std::string name;
        bool defaultRoute = false;
        std::vector<std::string> servers;
    };

    // Reads once before it returns. `bus` may be empty.
    static std::shared_ptr<DNSSource> start(DynamicStore& store, std::filesystem::path resolvConf,
                                            std::shared_ptr<BusConnection> bus, DispatchQueue queue);
    ~DNSSource();

    // The address texts of the "nameserver" lines; anything else is skipped.
    static std::vector<std::string> resolvConfServers(std::string_view text);
    // The store's entries for the resolver's global servers and its links.
    static StoreFields::Entries resolvedEntries(const std::vector<std::string>& global, const std::vector<Link>& links);

private:
    DNSSource(DynamicStore& store, std::filesystem::path resolvConf, std::shared_ptr<BusConnection> bus,
              DispatchQueue queue);
    void renew();
    void watchFolders();

    StoreFields fields;
    const std::filesystem::path resolvConf;
    const std::shared_ptr<BusConnection> bus;
    const DispatchQueue queue;
    std::vector<std::shared_ptr<FolderWatch>> watches;
    std::vector<std::filesystem::path> watchedFolders;
};

}  // namespace platform
