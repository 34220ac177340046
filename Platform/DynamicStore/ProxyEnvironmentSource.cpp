#include "Platform/DynamicStore/ProxyEnvironmentSource.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "Platform/FileEvents/FolderWatch.h"
#include "Platform/Storage/Files.h"
#include "Platform/Text/Text.h"

namespace platform {
namespace {

constexpr size_t environmentLimit = 64 * 1024;

struct Variable {
    const char* name;    // lower case
    const char* prefix;  // of the dictionary keys, unless the scheme is socks
};
constexpr std::array<Variable, 4> variables{{
    {"http_proxy", "HTTP"}, {"https_proxy", "HTTPS"}, {"ftp_proxy", "FTP"}, {"all_proxy", "HTTP"}}};

struct Endpoint {
    std::string prefix;
    std::string host;
    int port = 0;
};

// `NAME=value` lines, "export " allowed, values unquoted; the first of a name wins.
std::map<std::string, std::string> assignments(std::string_view text) {
    std::map<std::string, std::string> found;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::string_view rest = text::trimWhitespace(line);
        if (rest.starts_with("export ")) rest = text::trimWhitespace(rest.substr(7));
        if (rest.empty() || rest.front() == '#') continue;
        const auto equals = rest.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string name(text::trimWhitespace(rest.substr(0, equals)));
        std::string_view value = text::trimWhitespace(rest.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        } else if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
            continue;  // an unclosed quote
        }
        found.emplace(name, std::string(value));
    }
    return found;
}

std::optional<int> portOf(std::string_view text) {
    int port = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (failure != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
    return port;
}

// "scheme://user:password@host:port/path", scheme, user and path optional.
std::optional<Endpoint> endpointOf(std::string_view url, const char* prefix) {
    std::string scheme = "http";
    if (const auto separator = url.find("://"); separator != std::string_view::npos) {
        scheme = text::lowercased(url.substr(0, separator));
        url.remove_prefix(separator + 3);
    }
    url = url.substr(0, url.find_first_of("/?#"));
    if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    std::string_view host;
    std::optional<std::string_view> portText;
    if (url.starts_with('[')) {
        const auto close = url.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = url.substr(1, close - 1);
        const auto after = url.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
        if (!after.empty()) portText = after.substr(1);
    } else {
        const auto colon = url.find(':');
        host = url.substr(0, colon);
        if (colon != std::string_view::npos) portText = url.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    const bool socks = scheme.starts_with("socks");
    int port = socks ? 1080 : scheme == "https" ? 443 : 80;
    if (portText) {
        const auto read = portOf(*portText);
        if (!read) return std::nullopt;
        port = *read;
    }
    return Endpoint{socks ? "SOCKS" : prefix, std::string(host), port};
}

std::string upperCase(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return name;
}

}  // namespace

DynamicStore::Dictionary ProxyEnvironmentSource::proxies(std::string_view text) {
    const auto found = assignments(text);
    DynamicStore::Dictionary dictionary = DynamicStore::Dictionary::object();
    for (const auto& variable : variables) {
        auto value = found.find(variable.name);
        if (value == found.end()) value = found.find(upperCase(variable.name));
        if (value == found.end() || value->second.empty()) continue;
        const auto endpoint = endpointOf(value->second, variable.prefix);
        if (!endpoint || dictionary.contains(endpoint->prefix + "Enable")) continue;
        dictionary[endpoint->prefix + "Enable"] = 1;
        dictionary[endpoint->prefix + "Proxy"] = endpoint->host;
        dictionary[endpoint->prefix + "Port"] = endpoint->port;
    }
    return dictionary;
}

std::shared_ptr<ProxyEnvironmentSource> ProxyEnvironmentSource::start(DynamicStore& store, std::filesystem::path file,
                                                                       DispatchQueue queue) {
    auto source = std::shared_ptr<ProxyEnvironmentSource>(new ProxyEnvironmentSource(store, std::move(file)));
    queue.sync([&] {
        source->renew();
        source->watch = FolderWatch::make(source->file.parent_path(), queue, [weak = source->weak_from_this()] {
            if (auto self = weak.lock()) self->renew();
        });
    });
    return source;
}

ProxyEnvironmentSource::ProxyEnvironmentSource(DynamicStore& store, std::filesystem::path file)
    : fields(store), file(std::move(file)) {}

ProxyEnvironmentSource::~ProxyEnvironmentSource() {
    if (watch) watch->cancel();
}

void ProxyEnvironmentSource::renew() {
    const auto dictionary = proxies(readTextFile(file, environmentLimit).value_or(""));
    StoreFields::Entries entries;
    if (!dictionary.empty()) entries[key] = dictionary;
    fields.publish(entries);
}

}  // namespace platform
