#include "FenwardenRules/Proxy/ProxySettings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "FenwardenRules/Wire/WireText.h"
#include "Platform/Text/Text.h"

namespace fenwarden {
namespace {

constexpr const char* protocolPrefixes[] = {"HTTP", "HTTPS", "SOCKS", "FTP", "RTSP", "Gopher"};

// The integer a dictionary entry stands for: numbers and flags as themselves
// (true is 1), text by its whole decimal reading; nothing for anything else.
std::optional<int64_t> integerValue(const nlohmann::json& dictionary, const std::string& key) {
    const auto found = dictionary.find(key);
    if (found == dictionary.end()) return std::nullopt;
    const nlohmann::json& value = *found;
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (!std::in_range<int64_t>(number)) return std::nullopt;
        return int64_t(number);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        // 2^63 is the first value past the range; anything beyond has no integer value.
        constexpr double end = 9223372036854775808.0;
        if (!std::isfinite(number) || number >= end || number < -end) return std::nullopt;
        return int64_t(number);
    }
    if (value.is_string()) return wire::decimalInteger(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<ProxyPair> enabledPair(const nlohmann::json& dictionary, const std::string& prefix) {
    if (integerValue(dictionary, prefix + "Enable") != 1) return std::nullopt;
    const auto proxy = dictionary.find(prefix + "Proxy");
    if (proxy == dictionary.end() || !proxy->is_string()) return std::nullopt;
    const std::string_view host = platform::text::trimWhitespace(proxy->get_ref<const std::string&>());
    if (host.empty()) return std::nullopt;
    const auto port = integerValue(dictionary, prefix + "Port");
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    return ProxyPair{platform::text::lowercased(host), std::to_string(*port)};
}

void readDictionary(const nlohmann::json& dictionary, ProxySettings& settings) {
    for (const char* prefix : protocolPrefixes) {
        auto pair = enabledPair(dictionary, prefix);
        if (pair && std::find(settings.pairs.begin(), settings.pairs.end(), *pair) == settings.pairs.end())
            settings.pairs.push_back(std::move(*pair));
    }
    // Only ever switched on: a later dictionary cannot undo an earlier one.
    if (integerValue(dictionary, "ProxyAutoConfigEnable") == 1 ||
        integerValue(dictionary, "ProxyAutoDiscoveryEnable") == 1)
        settings.autoConfig = true;
}

}  // namespace

void to_json(nlohmann::json& json, const ProxyPair& pair) {
    json = nlohmann::json{{"host", pair.host}, {"port", pair.port}};
}

void from_json(const nlohmann::json& json, ProxyPair& pair) {
    // at() and get() throw on a missing key or a value that is not text.
    pair.host = json.at("host").get<std::string>();
    pair.port = json.at("port").get<std::string>();
}

ProxySettings ProxySettings::parse(const nlohmann::json& dictionary, const std::set<std::string>& liveInterfaces) {
    ProxySettings settings;
    if (!dictionary.is_object()) return settings;
    readDictionary(dictionary, settings);

    const auto scoped = dictionary.find("__SCOPED__");
    if (scoped == dictionary.end() || !scoped->is_object()) return settings;
    // Object keys iterate in ascending order, so interfaces are read sorted.
    for (const auto& [interface, scopedDictionary] : scoped->items())
        if (liveInterfaces.count(interface) && scopedDictionary.is_object()) readDictionary(scopedDictionary, settings);
    return settings;
}

}  // namespace fenwarden
