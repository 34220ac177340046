/*
 * Asks systemd-resolved for its DNS servers and search domains, and changes them, through method
 * calls and property reads on its manager object. A public call goes through withService, which
 * moves to the connection's queue and goes on only if the service's name has an owner; callManager
 * or readProperty then does one blocking exchange. The helpers that build or parse a message
 * return negative errnos in the manner of sd-bus, while callManager and withService give positive
 * ones or 0. Strings and bytes read from a reply belong to that reply, so they are copied into the
 * result before it is released.
 */
#include "Platform/DBus/Resolved.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include <systemd/sd-bus.h>

namespace platform {
namespace {

constexpr const char* managerPath = "/org/freedesktop/resolve1";
constexpr const char* managerInterface = "org.freedesktop.resolve1.Manager";

// The service's own errors, so that a refusal reads as an errno rather than EIO.
const sd_bus_error_map serviceErrors[] = {
    SD_BUS_ERROR_MAP("org.freedesktop.resolve1.LinkBusy", EBUSY),
    SD_BUS_ERROR_MAP("org.freedesktop.resolve1.NoSuchLink", ENXIO),
    SD_BUS_ERROR_MAP_END,
};

// sd-bus keeps one list of error maps for the whole process and holds on to the table's pointer,
// so one registration serves all instances and the table needs static storage.
void addServiceErrors() {
    static std::once_flag added;
    std::call_once(added, [] { sd_bus_error_add_map(serviceErrors); });
}

struct Address {
    int family = AF_INET;
    unsigned char bytes[16] = {};
    size_t size = 4;
};

std::optional<Address> parsedAddress(const std::string& text) {
    Address address;
    if (::inet_pton(AF_INET, text.c_str(), address.bytes) == 1) return address;
    // Family and size must change along with the buffer, since setLinkServers sends exactly `size`
    // bytes under `family`.
    address = {AF_INET6, {}, 16};
    if (::inet_pton(AF_INET6, text.c_str(), address.bytes) == 1) return address;
    return std::nullopt;
}

std::optional<std::string> addressText(int family, const void* bytes, size_t size) {
    // inet_ntop takes the length from the family alone, so 4 bytes labelled AF_INET6 would make it
    // read past the end of the array.
    if ((family != AF_INET || size != 4) && (family != AF_INET6 || size != 16)) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(family, bytes, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

// Sends a method call of the manager built by `append`: 0, or the errno.
int callManager(sd_bus* connection, const char* method, const std::function<int(sd_bus_message*)>& append) {
    sd_bus_message* call = nullptr;
    int result = sd_bus_message_new_method_call(connection, &call, Resolved::serviceName, managerPath,
                                                managerInterface, method);
    // Runs only once the message exists; a negative result from here also keeps a half-built call
    // from being sent.
    if (result >= 0) result = append(call);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // A timeout of 0 selects the connection's default. An error reply comes back as a negative
    // errno, translated through the registered maps, so LinkBusy turns into -EBUSY.
    if (result >= 0) result = sd_bus_call(connection, call, 0, &error, &reply);
    // Reached on success and failure alike; the pointers may still be null here, which the unref
    // functions accept.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return result < 0 ? -result : 0;
}

// Reads a manager property of `type` with `read`, which returns < 0 on a faulty reply.
bool readProperty(sd_bus* connection, const char* name, const char* type,
                  const std::function<int(sd_bus_message*)>& read) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int result = sd_bus_get_property(connection, Resolved::serviceName, managerPath, managerInterface, name, &error,
                                     &reply, type);
    // `read` has to copy what it keeps, because the reply is released just below.
    if (result >= 0) result = read(reply);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return result >= 0;
}

// The manager's "DNS" (a(iiay)): every link's servers and the global ones (index 0).
int readServers(sd_bus_message* reply, int32_t index, std::vector<std::string>& servers) {
    int result = sd_bus_message_enter_container(reply, 'a', "(iiay)");
    // Entering a struct gives 1 while entries remain, 0 at the end of the array and a negative
    // errno on a fault, so the loop condition covers all three.
    while (result >= 0 && (result = sd_bus_message_enter_container(reply, 'r', "iiay")) > 0) {
        int32_t link = 0;
        int32_t family = 0;
        const void* bytes = nullptr;
        size_t size = 0;
        result = sd_bus_message_read(reply, "ii", &link, &family);
        if (result >= 0) result = sd_bus_message_read_array(reply, 'y', &bytes, &size);
        // Leaving the struct moves on to the next entry; `bytes` stays valid, as it points into
        // the reply and not into the container.
        if (result >= 0) result = sd_bus_message_exit_container(reply);
        if (result < 0) return result;
        const auto text = addressText(family, bytes, size);
        // This check comes before the index filter, so a malformed entry of another link fails the
        // whole read too.
        if (!text) return -EBADMSG;
        if (link == index) servers.push_back(*text);
    }
    return result < 0 ? result : sd_bus_message_exit_container(reply);
}

// The manager's "Domains" (a(isb)).
int readDomains(sd_bus_message* reply, int32_t index, std::vector<Resolved::LinkDomain>& domains) {
    int result = sd_bus_message_enter_container(reply, 'a', "(isb)");
    int32_t link = 0;
    const char* name = nullptr;
    int routingOnly = 0;
    // `name` points into the reply and is replaced on the next pass; push_back copies it into a
    // std::string first.
    while (result >= 0 && (result = sd_bus_message_read(reply, "(isb)", &link, &name, &routingOnly)) > 0) {
        if (link == index) domains.push_back({name, routingOnly != 0});
    }
    return result < 0 ? result : sd_bus_message_exit_container(reply);
}

}  // namespace

Resolved::Resolved(const std::optional<std::string>& busAddress)
    : bus(BusConnection::open(busAddress, DispatchQueue("resolved"))) {
    addServiceErrors();
}

Resolved& Resolved::system() {
    // Initialisation of a local static is thread-safe. If the bus cannot be opened at first use,
    // `bus` stays null and later calls keep answering ENOTCONN, with no new attempt.
    static Resolved* const instance = new Resolved(std::nullopt);  // lives as long as the process
    return *instance;
}

bool Resolved::running() const {
    if (!bus) return false;
    bool owned = false;
    // Capturing `owned` by reference works because run waits until the work is done.
    bus->run([&](sd_bus* connection) { owned = BusConnection::hasOwner(connection, serviceName); });
    return owned;
}

int Resolved::withService(const std::function<int(sd_bus* connection)>& work) const {
    if (!bus) return ENOTCONN;
    // This value stands when the name has no owner. `work` is then skipped, so no message goes out
    // that could make the bus start the service.
    int result = ENOTCONN;
    bus->run([&](sd_bus* connection) {
        if (BusConnection::hasOwner(connection, serviceName)) result = work(connection);
    });
    return result;
}

int Resolved::flushCaches() const {
    return withService([](sd_bus* connection) {
        return callManager(connection, "FlushCaches", [](sd_bus_message*) { return 0; });
    });
}

std::optional<Resolved::LinkSettings> Resolved::link(int32_t index) const {
    LinkSettings settings;
    const int result = withService([&](sd_bus* connection) {
        const auto servers = [&](sd_bus_message* reply) { return readServers(reply, index, settings.servers); };
        const auto domains = [&](sd_bus_message* reply) { return readDomains(reply, index, settings.domains); };
        // Domains are not asked for once the servers have failed. Lists filled before a failure
        // are dropped with `settings`, so a caller gets both or nothing.
        const bool read = readProperty(connection, "DNS", "a(iiay)", servers) &&
                          readProperty(connection, "Domains", "a(isb)", domains);
        return read ? 0 : EBADMSG;
    });
    if (result != 0) return std::nullopt;
    return settings;
}

int Resolved::setLinkDomains(int32_t index, const std::vector<LinkDomain>& domains) const {
    return withService([&](sd_bus* connection) {
        return callManager(connection, "SetLinkDomains", [&](sd_bus_message* call) {
            int result = sd_bus_message_append(call, "i", index);
            if (result >= 0) result = sd_bus_message_open_container(call, 'a', "(sb)");
            for (const auto& domain : domains) {
                if (result < 0) break;
                // The 'b' type is read from the variable arguments as an int, hence the
                // conversion. An empty `domains` still sends an empty array, which is a valid
                // message.
                result = sd_bus_message_append(call, "(sb)", domain.name.c_str(), int(domain.routingOnly));
            }
            return result >= 0 ? sd_bus_message_close_container(call) : result;
        });
    });
}

int Resolved::setLinkServers(int32_t index, const std::vector<std::string>& servers) const {
    // All addresses are parsed before the queue is entered, so one bad entry leaves the link's
    // servers as they were, and EINVAL comes ahead of ENOTCONN.
    std::vector<Address> addresses;
    for (const auto& server : servers) {
        const auto address = parsedAddress(server);
        if (!address) return EINVAL;
        addresses.push_back(*address);
    }
    return withService([&](sd_bus* connection) {
        return callManager(connection, "SetLinkDNS", [&](sd_bus_message* call) {
            int result = sd_bus_message_append(call, "i", index);
            if (result >= 0) result = sd_bus_message_open_container(call, 'a', "(iay)");
            for (const auto& address : addresses) {
                // The struct is opened by hand so that the address can go in as one block of
                // bytes. After a failure the remaining steps are skipped and the first error is
                // returned.
                if (result >= 0) result = sd_bus_message_open_container(call, 'r', "iay");
                if (result >= 0) result = sd_bus_message_append(call, "i", address.family);
                if (result >= 0) result = sd_bus_message_append_array(call, 'y', address.bytes, address.size);
                if (result >= 0) result = sd_bus_message_close_container(call);
            }
            return result >= 0 ? sd_bus_message_close_container(call) : result;
        });
    });
}

}  // namespace platform
