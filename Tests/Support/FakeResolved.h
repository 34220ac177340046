/*
 * Answers resolved's D-Bus calls from plain fields, so a test can arrange refusals beforehand and
 * count effects afterwards. `serveOn` registers static callbacks with the object itself as their
 * user data, and they reach the fields through `of`. The two link setters write into `links`, and
 * the `DNS` and `Domains` properties are built from that same map at each read, so a client reads
 * back what it or the test stored. A callback's negative return makes sd-bus send an error reply.
 */
#pragma once

// The system resolver's manager object served on a test's private bus
// (Support/PrivateBus.h): flushes counted, per-link servers and domains
// kept and listed in the manager's properties the way the service does.
// Touch its fields only on the bus's server thread (`PrivateBus::run`), and
// declare it before the bus: the server connection refers to it until it closes.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <set>

#include <systemd/sd-bus.h>

#include "Platform/DBus/Resolved.h"

namespace testsupport {

class FakeResolved {
public:
    using Settings = platform::Resolved::LinkSettings;

    int flushes = 0;
    bool refusesFlush = false;
    // Keyed by interface index. The first accepted write creates a link's entry, and the
    // properties list links in ascending index.
    std::map<int32_t, Settings> links;
    std::set<int32_t> busyLinks;  // refused as links another manager configures
    // Domains and servers count separately: a client that sets both on one link adds 2.
    int linkWrites = 0;

    // On the server thread: serves the manager and takes the service's name.
    void serveOn(sd_bus* bus) {
        // sd-bus keeps a pointer to the table rather than a copy, so it has to be static. The zero
        // offsets hand `this` to the callbacks unchanged as `data`.
        static const sd_bus_vtable manager[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("FlushCaches", "", "", flush, 0),
            SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", setDomains, 0),
            SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", setServers, 0),
            SD_BUS_PROPERTY("DNS", "a(iiay)", listServers, 0, 0),
            SD_BUS_PROPERTY("Domains", "a(isb)", listDomains, 0, 0),
            SD_BUS_VTABLE_END,
        };
        sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager", manager,
                                 this);
        // Requested after the object is registered, so a client that sees the name finds the
        // manager in place.
        sd_bus_request_name(bus, platform::Resolved::serviceName, 0);
    }

private:
    static FakeResolved& of(void* data) { return *static_cast<FakeResolved*>(data); }

    static int flush(sd_bus_message* call, void* data, sd_bus_error* error) {
        if (of(data).refusesFlush) return sd_bus_error_set_errno(error, EBUSY);
        ++of(data).flushes;
        return sd_bus_reply_method_return(call, "");
    }

    // The refusal resolved gives for a link systemd-networkd manages.
    static int refuseBusy(FakeResolved& self, int32_t index, sd_bus_error* error) {
        // 0 lets the setter go on; `sd_bus_error_set` returns a negative errno, which the setter
        // passes back before it stores anything.
        if (!self.busyLinks.contains(index)) return 0;
        return sd_bus_error_set(error, "org.freedesktop.resolve1.LinkBusy", "Link is managed");
    }

    static int setDomains(sd_bus_message* call, void* data, sd_bus_error* error) {
        int32_t index = 0;
        int result = sd_bus_message_read(call, "i", &index);
        if (result < 0) return result;
        if ((result = refuseBusy(of(data), index, error)) < 0) return result;
        std::vector<platform::Resolved::LinkDomain> domains;
        result = sd_bus_message_enter_container(call, 'a', "(sb)");
        const char* name = nullptr;
        // sd-bus writes a 'b' as an int, so a bool here would be overrun.
        int routingOnly = 0;
        // A read gives 0 at the end of the array and a negative value on a malformed message; only
        // the latter fails the call. An empty array therefore clears the link's domains.
        while (result >= 0 && (result = sd_bus_message_read(call, "(sb)", &name, &routingOnly)) > 0) {
            domains.push_back({name, routingOnly != 0});
        }
        if (result < 0) return result;
        of(data).links[index].domains = domains;
        ++of(data).linkWrites;
        return sd_bus_reply_method_return(call, "");
    }

    static int setServers(sd_bus_message* call, void* data, sd_bus_error* error) {
        int32_t index = 0;
        int result = sd_bus_message_read(call, "i", &index);
        if (result < 0) return result;
        if ((result = refuseBusy(of(data), index, error)) < 0) return result;
        std::vector<std::string> servers;
        result = sd_bus_message_enter_container(call, 'a', "(iay)");
        // Each structure has to be exited before the next one can be entered, which is why the
        // exit belongs to the loop.
        while (result >= 0 && (result = sd_bus_message_enter_container(call, 'r', "iay")) > 0) {
            int32_t family = 0;
            const void* bytes = nullptr;
            size_t size = 0;
            result = sd_bus_message_read(call, "i", &family);
            if (result >= 0) result = sd_bus_message_read_array(call, 'y', &bytes, &size);
            if (result >= 0) result = sd_bus_message_exit_container(call);
            char text[INET6_ADDRSTRLEN] = {};
            if (result >= 0 && ::inet_ntop(family, bytes, text, sizeof text)) servers.push_back(text);
        }
        if (result < 0) return result;
        of(data).links[index].servers = servers;
        ++of(data).linkWrites;
        return sd_bus_reply_method_return(call, "");
    }

    static int listServers(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
                           sd_bus_error*) {
        int result = sd_bus_message_open_container(reply, 'a', "(iiay)");
        for (const auto& [index, settings] : of(data).links) {
            for (const auto& server : settings.servers) {
                unsigned char bytes[16] = {};
                const int family = server.find(':') == std::string::npos ? AF_INET : AF_INET6;
                ::inet_pton(family, server.c_str(), bytes);
                // After a first failure `result` stays negative, the remaining appends are skipped
                // and the getter returns that error.
                if (result >= 0) result = sd_bus_message_open_container(reply, 'r', "iiay");
                if (result >= 0) result = sd_bus_message_append(reply, "ii", index, family);
                if (result >= 0) result = sd_bus_message_append_array(reply, 'y', bytes, family == AF_INET ? 4 : 16);
                if (result >= 0) result = sd_bus_message_close_container(reply);
            }
        }
        return result < 0 ? result : sd_bus_message_close_container(reply);
    }

    static int listDomains(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
                           sd_bus_error*) {
        int result = sd_bus_message_open_container(reply, 'a', "(isb)");
        for (const auto& [index, settings] : of(data).links) {
            for (const auto& domain : settings.domains) {
                if (result >= 0)
                    result = sd_bus_message_append(reply, "(isb)", index, domain.name.c_str(), int(domain.routingOnly));
            }
        }
        return result < 0 ? result : sd_bus_message_close_container(reply);
    }
};

}  // namespace testsupport
