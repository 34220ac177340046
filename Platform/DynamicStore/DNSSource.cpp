/*
 * Collects DNS server addresses and publishes them as store entries. Each renewal first asks
 * whether systemd-resolved owns its bus name: if so, its servers are read over the bus and grouped
 * by link, otherwise the resolv.conf text is parsed. Bus signals and folder changes both lead to
 * renew, which rebuilds the whole set of entries rather than patching it. The callbacks hold only
 * weak references, so they do nothing once the source is gone.
 */
#include "Platform/DynamicStore/DNSSource.h"

#include <algorithm>
#include <sstream>

#include <arpa/inet.h>
#include <net/if.h>

#include <systemd/sd-bus.h>

#include "Platform/DBus/BusConnection.h"
#include "Platform/FileEvents/FolderWatch.h"
#include "Platform/Storage/Files.h"

namespace platform {
namespace {

constexpr const char* globalKey = "State:/Network/Global/DNS";
constexpr const char* resolvedName = "org.freedesktop.resolve1";
constexpr const char* resolvedPath = "/org/freedesktop/resolve1";
constexpr const char* managerInterface = "org.freedesktop.resolve1.Manager";
constexpr size_t resolvConfLimit = 64 * 1024;

// A zone suffix is cut off before the check, because inet_pton does not accept one; the caller
// keeps the full text. The 16 bytes fit either family.
bool isAddress(const std::string& text) {
    const std::string address = text.substr(0, text.find('%'));
    unsigned char bytes[16];
    return inet_pton(AF_INET, address.c_str(), bytes) == 1 || inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

std::optional<std::string> addressText(int family, const void* bytes, size_t size) {
    // inet_ntop reads 4 or 16 bytes by family alone, so a shorter array from the bus would be read
    // past its end.
    if (!((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16))) return std::nullopt;
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(family, bytes, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

DynamicStore::Dictionary serversEntry(const std::vector<std::string>& servers) {
    return DynamicStore::Dictionary{{"ServerAddresses", servers}};
}

void addUnique(std::vector<std::string>& list, const std::string& text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// The resolver's servers by interface index, 0 for the global ones.
std::map<int, std::vector<std::string>> resolvedServers(sd_bus* bus) {
    std::map<int, std::vector<std::string>> servers;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_get_property(bus, resolvedName, resolvedPath, managerInterface, "DNS", &error, &reply, "a(iiay)") >= 0 &&
        sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(iiay)") > 0) {
        while (sd_bus_message_enter_container(reply, SD_BUS_TYPE_STRUCT, "iiay") > 0) {
            int index = 0;
            int family = 0;
            const void* bytes = nullptr;
            size_t size = 0;
            // The array read gives a pointer into the reply, not a copy, so the text must be made
            // before the reply is released. A failed read ends the loop and keeps the servers
            // gathered so far.
            if (sd_bus_message_read(reply, "ii", &index, &family) < 0 ||
                sd_bus_message_read_array(reply, 'y', &bytes, &size) < 0)
                break;
            if (auto text = addressText(family, bytes, size)) addUnique(servers[index], *text);
            if (sd_bus_message_exit_container(reply) < 0) break;
        }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return servers;
}

// Asks the resolver for the link's object path, then reads that object's property; a failure in
// either step counts as no.
bool linkTakesDefaultRoute(sd_bus* bus, int index) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int defaultRoute = 0;
    const char* path = nullptr;
    if (sd_bus_call_method(bus, resolvedName, resolvedPath, managerInterface, "GetLink", &error, &reply, "i", index) >= 0 &&
        sd_bus_message_read(reply, "o", &path) >= 0 && path) {
        const std::string linkPath = path;
        // An sd-bus error must be unset before it is passed to another call.
        sd_bus_error_free(&error);
        if (sd_bus_get_property_trivial(bus, resolvedName, linkPath.c_str(), "org.freedesktop.resolve1.Link",
                                        "DefaultRoute", &error, 'b', &defaultRoute) < 0)
            defaultRoute = 0;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return defaultRoute != 0;
}

std::string linkName(int index) {
    char name[IF_NAMESIZE];
    if (index > 0 && if_indextoname(unsigned(index), name)) return name;
    // An interface that has gone in the meantime has no name, so index 7 becomes "7".
    return std::to_string(index);
}

}  // namespace

std::vector<std::string> DNSSource::resolvConfServers(std::string_view text) {
    std::vector<std::string> servers;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        // Comments go first, so that `nameserver X # home` still counts as two words; the check
        // below drops a line with a third.
        line = line.substr(0, line.find_first_of("#;"));
        std::istringstream words(line);
        std::string keyword;
        std::string address;
        std::string extra;
        if (!(words >> keyword >> address) || keyword != "nameserver" || (words >> extra)) continue;
        if (isAddress(address)) addUnique(servers, address);
    }
    return servers;
}

StoreFields::Entries DNSSource::resolvedEntries(const std::vector<std::string>& global, const std::vector<Link>& links) {
    StoreFields::Entries entries;
    // With global server A, and link eth0 taking the default route with A and B, the global entry
    // becomes A, B. A link without the default route adds only its own entry.
    std::vector<std::string> globalServers = global;
    for (const auto& link : links) {
        if (link.servers.empty()) continue;
        entries["State:/Network/Service/" + link.name + "/DNS"] = serversEntry(link.servers);
        if (link.defaultRoute) {
            for (const auto& server : link.servers) addUnique(globalServers, server);
        }
    }
    if (!globalServers.empty()) entries[globalKey] = serversEntry(globalServers);
    return entries;
}

std::shared_ptr<DNSSource> DNSSource::start(DynamicStore& store, std::filesystem::path resolvConf,
                                            std::shared_ptr<BusConnection> bus, DispatchQueue queue) {
    auto source = std::shared_ptr<DNSSource>(new DNSSource(store, std::move(resolvConf), bus, queue));
    std::weak_ptr<DNSSource> weak = source;
    if (bus) {
        bus->watchSignals(resolvedPath, [weak](sd_bus*) {
            if (auto self = weak.lock()) self->renew();
        });
        // The resolver starting or stopping switches between it and the file.
        bus->watchSignals("/org/freedesktop/DBus", [weak](sd_bus*) {
            if (auto self = weak.lock()) self->renew();
        });
    }
    // The first read runs on the queue, and sync waits for it, so the lambda may borrow locals.
    queue.sync([&] {
        source->renew();
        source->watchFolders();
    });
    return source;
}

DNSSource::DNSSource(DynamicStore& store, std::filesystem::path resolvConf, std::shared_ptr<BusConnection> bus,
                     DispatchQueue queue)
    : fields(store), resolvConf(std::move(resolvConf)), bus(std::move(bus)), queue(std::move(queue)) {}

DNSSource::~DNSSource() {
    for (auto& watch : watches) watch->cancel();
}

void DNSSource::renew() {
    if (bus && BusConnection::hasOwner(bus->raw(), resolvedName)) {
        auto servers = resolvedServers(bus->raw());
        std::vector<Link> links;
        for (auto& [index, list] : servers) {
            if (index == 0) continue;
            links.push_back({linkName(index), linkTakesDefaultRoute(bus->raw(), index), std::move(list)});
        }
        return fields.publish(resolvedEntries(servers[0], links));
    }
    const auto text = readTextFile(resolvConf, resolvConfLimit);
    const auto servers = resolvConfServers(text.value_or(""));
    StoreFields::Entries entries;
    if (!servers.empty()) entries[globalKey] = serversEntry(servers);
    fields.publish(entries);
}

// The file is often a link to a file that is replaced whole: both folders are
// watched, and the link's target is looked up again on every change.
void DNSSource::watchFolders() {
    std::vector<std::filesystem::path> folders{resolvConf.parent_path()};
    std::error_code failed;
    const auto target = std::filesystem::canonical(resolvConf, failed);
    // While the file is missing, canonical fails and only the file's own folder is watched. A
    // target in that same folder adds no second watch.
    if (!failed && target.parent_path() != folders.front()) folders.push_back(target.parent_path());
    // This runs again on folder changes, so the watches are rebuilt only when the link's target
    // moves to another folder.
    if (folders == watchedFolders) return;
    for (auto& watch : watches) watch->cancel();
    watches.clear();
    watchedFolders = folders;
    // Needs the object to be owned by a shared_ptr already, so this function cannot be called from
    // the constructor.
    std::weak_ptr<DNSSource> weak = weak_from_this();
    for (const auto& folder : folders) {
        auto watch = FolderWatch::make(folder, queue, [weak] {
            if (auto self = weak.lock()) {
                // The watches are renewed before the read, so that a change in a new target folder
                // after the read is noticed.
                self->watchFolders();
                self->renew();
            }
        });
        if (watch) watches.push_back(std::move(watch));
    }
}

}  // namespace platform
