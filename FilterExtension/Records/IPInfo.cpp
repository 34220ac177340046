/*
 * Judges whether address text can be an internet exit, and converts the exit record to and from
 * JSON. Text is tried as IPv4, then as IPv6, and the parsed form goes to that family's range test.
 * Reader and writer use the same six keys, so a key renamed in one must be renamed in the other.
 */
#include "FilterExtension/Records/IPInfo.h"

#include <algorithm>
#include <cstdint>

#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "FilterExtension/Records/RecordCoding.h"

namespace fenwarden {

namespace {

bool isPublicIPv4(uint32_t address) {
    const unsigned a = address >> 24;
    const unsigned b = (address >> 16) & 0xff;
    if (a == 0 || a == 10 || a == 127) return false;
    if (a == 100 && b >= 64 && b <= 127) return false;  // shared address space
    if (a == 169 && b == 254) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && b == 168) return false;
    return a < 224;  // multicast and reserved above
}

bool isPublicIPv6(const IPv6::Address& bytes) {
    if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return false;  // link-local
    if ((bytes[0] & 0xfe) == 0xfc) return false;                        // unique local
    // The unspecified address and loopback.
    bool zeroAbove = std::all_of(bytes.begin(), bytes.end() - 1, [](uint8_t byte) { return byte == 0; });
    // Dropping the lowest bit makes the last byte zero for both 0 and 1, so one test covers `::`
    // and `::1`.
    return !(zeroAbove && (bytes[15] & 0xfe) == 0);
}

}  // namespace

bool IPInfo::isPublicAddress(std::string_view text) {
    if (auto address = IPv4::parse(text)) return isPublicIPv4(*address);
    if (auto address = IPv6::parse(text)) return isPublicIPv6(*address);
    return false;
}

std::optional<IPInfo> IPInfo::fromJSON(const nlohmann::json& json) {
    IPInfo info;
    RecordReader reader(json);
    // An empty country or org still reads as present; a missing key refuses the record.
    reader.required("ip", info.ip)
        .required("country", info.country)
        .required("org", info.org)
        .optional("region", info.region)
        .optional("byServer", info.byServer)
        .optional("countries", info.countries);
    return reader.result(std::move(info));
}

void to_json(nlohmann::json& json, const IPInfo& info) {
    json = {{"ip", info.ip}, {"country", info.country}, {"org", info.org}};
    platform::writeOptional(json, "region", info.region);
    platform::writeOptional(json, "byServer", info.byServer);
    platform::writeOptional(json, "countries", info.countries);
}

}  // namespace fenwarden
