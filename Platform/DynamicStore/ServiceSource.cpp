#include "Platform/DynamicStore/ServiceSource.h"

#include <arpa/inet.h>

#include <systemd/sd-bus.h>

#include "Platform/DBus/BusConnection.h"

namespace platform {
namespace {

constexpr const char* managerName = "org.freedesktop.NetworkManager";
constexpr const char* managerPath = "/org/freedesktop/NetworkManager";
constexpr const char* settingsPath = "/org/freedesktop/NetworkManager/Settings";

struct InterfaceType {
    const char* type;
    const char* subType;
};

// The interface entry of a connection, in the store's terms.
InterfaceType interfaceType(const ServiceSource::Connection& connection) {
    if (connection.type == "vpn") return {"VPN", nullptr};
    if (connection.type == "wireguard") return {"VPN", "org.freedesktop.NetworkManager.wireguard"};
    if (connection.type == "pppoe") return {"PPP", "PPPoE"};
    if (connection.type == "802-3-ethernet") return {"Ethernet", nullptr};
    if (connection.type == "802-11-wireless") return {"IEEE80211", nullptr};
    return {nullptr, nullptr};
}

// RAII for one reply and its error.
struct Call {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    ~Call() {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    }
};

std::vector<std::string> connectionPaths(sd_bus* bus) {
    std::vector<std::string> paths;
    Call call;
    if (sd_bus_call_method(bus, managerName, settingsPath, "org.freedesktop.NetworkManager.Settings",
                           "ListConnections", &call.error, &call.reply, "") < 0 ||
        sd_bus_message_enter_container(call.reply, SD_BUS_TYPE_ARRAY, "o") <= 0)
        return paths;
    const char* path = nullptr;
    while (sd_bus_message_read(call.reply, "o", &path) > 0) paths.emplace_back(path);
    return paths;
}

std::optional<std::string> readAddress(int family, sd_bus_message* message) {
    const void* bytes = nullptr;
    size_t size = 0;
    if (sd_bus_message_read_array(message, 'y', &bytes, &size) < 0 || size != 16) return std::nullopt;
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(family, bytes, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

// One setting's value as far as the source reads it; anything else skipped.
void readValue(ServiceSource::Connection& connection, const std::string& group, const std::string& name,
               sd_bus_message* message) {
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(message, nullptr, &contents) < 0 || !contents) return;
    const std::string type = contents;
    if (sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, contents) <= 0) return;
    if (type == "s") {
        const char* text = nullptr;
        if (sd_bus_message_read(message, "s", &text) > 0 && text) {
            if (group == "connection" && name == "id") connection.id = text;
            if (group == "connection" && name == "uuid") connection.uuid = text;
            if (group == "connection" && name == "type") connection.type = text;
            if (group == "vpn" && name == "service-type") connection.vpnServiceType = text;
        }
    } else if (type == "au" && group == "ipv4" && name == "dns") {
        const void* words = nullptr;
        size_t size = 0;
        if (sd_bus_message_read_array(message, 'u', &words, &size) >= 0) {
            for (size_t offset = 0; offset + 4 <= size; offset += 4) {
                char text[INET_ADDRSTRLEN];
                // Each word holds the address in network order.
                if (inet_ntop(AF_INET, static_cast<const char*>(words) + offset, text, sizeof text))
                    connection.servers.emplace_back(text);
            }
        }
    } else if (type == "aay" && group == "ipv6" && name == "dns") {
        if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "ay") > 0) {
            while (sd_bus_message_at_end(message, false) == 0) {
                const auto address = readAddress(AF_INET6, message);
                if (!address) break;
                connection.servers.push_back(*address);
            }
            sd_bus_message_exit_container(message);
        }
    } else {
        sd_bus_message_skip(message, contents);
    }
    sd_bus_message_exit_container(message);
}

std::optional<ServiceSource::Connection> connectionAt(sd_bus* bus, const std::string& path) {
    Call call;
    if (sd_bus_call_method(bus, managerName, path.c_str(), "org.freedesktop.NetworkManager.Settings.Connection",
                           "GetSettings", &call.error, &call.reply, "") < 0 ||
        sd_bus_message_enter_container(call.reply, SD_BUS_TYPE_ARRAY, "{sa{sv}}") <= 0)
        return std::nullopt;
    ServiceSource::Connection connection;
    while (sd_bus_message_enter_container(call.reply, SD_BUS_TYPE_DICT_ENTRY, "sa{sv}") > 0) {
        const char* group = nullptr;
        if (sd_bus_message_read(call.reply, "s", &group) <= 0 ||
            sd_bus_message_enter_container(call.reply, SD_BUS_TYPE_ARRAY, "{sv}") <= 0)
            return std::nullopt;
        const std::string groupName = group;
        while (sd_bus_message_enter_container(call.reply, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
            const char* name = nullptr;
            if (sd_bus_message_read(call.reply, "s", &name) <= 0) return std::nullopt;
            readValue(connection, groupName, name, call.reply);
            if (sd_bus_message_exit_container(call.reply) < 0) return std::nullopt;
        }
        if (sd_bus_message_exit_container(call.reply) < 0 || sd_bus_message_exit_container(call.reply) < 0)
            return std::nullopt;
    }
    if (connection.uuid.empty()) return std::nullopt;
    return connection;
}

std::optional<std::string> textProperty(sd_bus* bus, const char* path, const char* interface, const char* name,
                                        const char* type) {
    Call call;
    const char* text = nullptr;
    if (sd_bus_get_property(bus, managerName, path, interface, name, &call.error, &call.reply, type) < 0 ||
        sd_bus_message_read(call.reply, type, &text) <= 0 || !text)
        return std::nullopt;
    return std::string(text);
}

std::optional<std::string> primaryConnection(sd_bus* bus) {
    const auto active = textProperty(bus, managerPath, "org.freedesktop.NetworkManager", "PrimaryConnection", "o");
    if (!active || *active == "/") return std::nullopt;
    return textProperty(bus, active->c_str(), "org.freedesktop.NetworkManager.Connection.Active", "Uuid", "s");
}

}  // namespace

StoreFields::Entries ServiceSource::entries(const std::vector<Connection>& connections,
                                            const std::optional<std::string>& primary) {
    StoreFields::Entries result;
    for (const auto& connection : connections) {
        if (connection.uuid.empty() || connection.uuid.find('/') != std::string::npos) continue;
        const std::string key = "Setup:/Network/Service/" + connection.uuid;
        result[key] = DynamicStore::Dictionary{{"UserDefinedName", connection.id}};
        const auto [type, subType] = interfaceType(connection);
        DynamicStore::Dictionary interface = DynamicStore::Dictionary::object();
        interface["Type"] = type ? type : connection.type;
        if (subType) {
            interface["SubType"] = subType;
        } else if (connection.type == "vpn" && connection.vpnServiceType) {
            interface["SubType"] = *connection.vpnServiceType;
        }
        result[key + "/Interface"] = interface;
        if (!connection.servers.empty())
            result[key + "/DNS"] = DynamicStore::Dictionary{{"ServerAddresses", connection.servers}};
    }
    if (primary) result["State:/Network/Global/IPv4"] = DynamicStore::Dictionary{{"PrimaryService", *primary}};
    return result;
}

std::shared_ptr<ServiceSource> ServiceSource::start(DynamicStore& store, std::shared_ptr<BusConnection> bus) {
    auto source = std::shared_ptr<ServiceSource>(new ServiceSource(store, bus));
    std::weak_ptr<ServiceSource> weak = source;
    for (const char* path : {managerPath, "/org/freedesktop/DBus"}) {
        bus->watchSignals(path, [weak](sd_bus*) {
            if (auto self = weak.lock()) self->renew();
        });
    }
    bus->run([&](sd_bus*) { source->renew(); });
    return source;
}

ServiceSource::ServiceSource(DynamicStore& store, std::shared_ptr<BusConnection> bus)
    : fields(store), bus(std::move(bus)) {}

void ServiceSource::renew() {
    sd_bus* connection = bus->raw();
    if (!BusConnection::hasOwner(connection, managerName)) return fields.publish({});
    std::vector<Connection> connections;
    for (const auto& path : connectionPaths(connection)) {
        if (auto found = connectionAt(connection, path)) connections.push_back(std::move(*found));
    }
    fields.publish(entries(connections, primaryConnection(connection)));
}

}  // namespace platform
