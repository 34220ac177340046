/*
 * Holds the parts of a policy that come before a decision: the tests on names and addresses, the
 * lineage rules, and the texts of the enumerations. A looked-up name is brought into normal form
 * first, because the local-name test compares it byte by byte. For lineage, a quick check tells
 * whether any denied entry passes to launched programs; only then are those entries collected and
 * the launchers walked from the nearest one up. The enumerations share their text tables between
 * writing and parsing.
 */
#include "FenwardenRules/Policy/Policy.h"

#include <algorithm>

#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "FenwardenRules/Support/TextEnumeration.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

// Each table is indexed by the enumerator's value, so its order must follow the enumeration:
// Mode::enforce is 2 and reads modeTexts[2]. An enumerator added without its text would index past
// the end.
constexpr std::array<std::string_view, 3> modeTexts{"off", "observe", "enforce"};
constexpr std::array<std::string_view, 2> listModeTexts{"allowlist", "blocklist"};
constexpr std::array<std::string_view, 12> reasonTexts{"off",        "local",    "dns",          "listed",
                                                       "tunnel",     "transport", "unlisted",    "unconfigured",
                                                       "server",     "signIn",   "proxy",        "shared"};

bool isASCIIUpper(char c) { return c >= 'A' && c <= 'Z'; }

// May say yes for a name that is already normal, such as a lower-case one with non-ASCII letters;
// that costs a copy but does not change the result. The cast matters where char is signed: bytes
// from 0x80 up would otherwise be negative and pass for ASCII.
bool needsNormalForm(std::string_view name) {
    if (name.starts_with('.') || name.starts_with('_') || name.ends_with('.')) return true;
    if (name.find("..") != std::string_view::npos) return true;
    return std::any_of(name.begin(), name.end(), [](char c) { return isASCIIUpper(c) || uint8_t(c) >= 0x80; });
}

std::string lowercased(std::string_view text) {
    if (!platform::text::isASCII(text)) return platform::text::lowercased(text);
    return platform::text::asciiLowercased(text);
}

template <typename Json, typename Enumeration>
void writeText(Json& json, Enumeration value) {
    json = std::string(toString(value));
}

}  // namespace

// The lineage sets start empty, so `inherits` answers no until they are filled.
Policy::Policy(Mode mode, std::optional<ListMode> listMode, SharedSiteList list, SharedSiteList blockList,
               std::set<std::string> deniedApps, SharedSiteList closed, bool checksRoutes, bool checkLookups,
               bool allowServer, std::vector<std::string> ownServers)
    : mode(mode),
      listMode(listMode),
      list(std::move(list)),
      blockList(std::move(blockList)),
      deniedApps(std::move(deniedApps)),
      closed(std::move(closed)),
      checksRoutes(checksRoutes),
      checkLookups(checkLookups),
      allowServer(allowServer),
      ownServers(std::move(ownServers)) {}

bool Policy::isLocal(std::string_view text) {
    if (auto ipv4 = IPv4::parse(text)) return IPv4::isLocal(*ipv4);
    if (auto ipv6 = IPv6::parse(text)) return IPv6::isLocal(*ipv6);
    return false;
}

bool Policy::isAddress(std::string_view text) { return IPv4::parse(text) || IPv6::parse(text); }

std::string Policy::lookupName(std::string_view name) {
    std::string spare;
    // The view may point into `spare`, so it is copied before `spare` goes away.
    return std::string(lookupName(name, spare));
}

// The result points into `name` or into `spare`, so both must outlive it, and `spare` must not be
// reused meanwhile. "_dmarc..Example.COM." is lower-cased, split into "_dmarc", "example" and
// "com", and comes back as "example.com".
std::string_view Policy::lookupName(std::string_view name, std::string& spare) {
    if (!needsNormalForm(name)) return name;
    std::string lower = lowercased(name);
    // Views into `lower`, which must stay unchanged until the labels are joined.
    std::vector<std::string_view> labels;
    for (size_t start = 0; start <= lower.size();) {
        size_t dot = std::min(lower.find('.', start), lower.size());
        if (dot > start) labels.push_back(std::string_view(lower).substr(start, dot - start));
        start = dot + 1;
    }
    // The last label stays even with a leading underscore, so "_ldap" alone does not become empty.
    // A name of dots alone has no labels and gives an empty form.
    size_t first = 0;
    while (labels.size() - first > 1 && labels[first].starts_with('_')) ++first;
    std::string normal;
    for (size_t index = first; index < labels.size(); ++index) {
        if (index > first) normal += '.';
        normal += labels[index];
    }
    spare = std::move(normal);
    return spare;
}

// A suffix must start at a label: in "nas.lan" the character before "lan" is a dot, in "foo.clan"
// it is "c", so the second is not local. An empty name has no dot and counts as local.
bool Policy::isLocalName(std::string_view name) {
    if (name.find('.') == std::string_view::npos) return true;
    return std::any_of(localNameSuffixes.begin(), localNameSuffixes.end(), [&](std::string_view suffix) {
        return name == suffix ||
               (name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.');
    });
}

bool Policy::fits(const Forebear& forebear, std::string_view entry) {
    return fitsEither(forebear.identifier, forebear.bundle, entry);
}

bool Policy::fitsEither(const std::optional<std::string>& identifier, const std::optional<std::string>& bundle,
                        std::string_view entry) {
    // Entry "com.example.tool" fits "com.example.tool.helper" but not "com.example.toolbox", where
    // "b" follows. The prefix test comes first, so once the sizes differ the index is within the
    // candidate.
    auto fitsText = [&](const std::optional<std::string>& candidate) {
        if (!candidate || !candidate->starts_with(entry)) return false;
        return candidate->size() == entry.size() || (*candidate)[entry.size()] == '.';
    };
    return fitsText(identifier) || fitsText(bundle);
}

// An entry counts only while it is in both sets; one left in `inheritDenied` after its denial was
// removed has no effect. The intersection needs both ranges sorted alike, which std::set ensures.
std::vector<std::string> Policy::activeEntries() const {
    std::vector<std::string> active;
    std::set_intersection(deniedApps.begin(), deniedApps.end(), inheritDenied.begin(), inheritDenied.end(),
                          std::back_inserter(active));
    return active;
}

// Answers whether `activeEntries` would find something, but stops at the first match and builds no
// vector. Observe mode counts as well as enforce.
bool Policy::inherits() const {
    if (!listMode || mode == Mode::off || inheritDenied.empty()) return false;
    return std::any_of(inheritDenied.begin(), inheritDenied.end(),
                       [&](const std::string& entry) { return deniedApps.count(entry) > 0; });
}

std::optional<InheritedRule> Policy::inheritedRule(const Forebear& program,
                                                   std::span<const Forebear> forebears) const {
    if (!inherits() || forebears.empty()) return std::nullopt;
    // Sorted, as the sets are, so candidates come in ascending text order.
    const std::vector<std::string> active = activeEntries();
    for (size_t index = 0; index < forebears.size(); ++index) {
        // Only the program and the launchers nearer than this one can lift the entry. For index 1
        // these are the program and forebears[0]; an exception that fits the denied launcher
        // itself lifts nothing.
        auto liftedBy = [&](const std::string& exception) {
            if (fits(program, exception)) return true;
            return std::any_of(forebears.begin(), forebears.begin() + ptrdiff_t(index),
                               [&](const Forebear& between) { return fits(between, exception); });
        };
        for (const std::string& entry : active) {
            if (!fits(forebears[index], entry)) continue;
            auto exceptions = inheritDeniedExcept.find(entry);
            bool lifted = exceptions != inheritDeniedExcept.end() &&
                          std::any_of(exceptions->second.begin(), exceptions->second.end(), liftedBy);
            // The nearest launcher wins over the order of entries. A lifted entry does not end the
            // search: the other entries, then launchers further up, may still apply.
            if (!lifted) return InheritedRule{entry, int(index) + 1};
        }
    }
    return std::nullopt;
}

std::string_view toString(Policy::Mode mode) { return modeTexts[size_t(mode)]; }
std::optional<Policy::Mode> parseMode(std::string_view text) { return enumerationFromText<Policy::Mode>(modeTexts, text); }

std::string_view toString(Policy::ListMode listMode) { return listModeTexts[size_t(listMode)]; }
std::optional<Policy::ListMode> parseListMode(std::string_view text) {
    return enumerationFromText<Policy::ListMode>(listModeTexts, text);
}

std::string_view toString(Policy::Reason reason) { return reasonTexts[size_t(reason)]; }
std::optional<Policy::Reason> parseReason(std::string_view text) {
    return enumerationFromText<Policy::Reason>(reasonTexts, text);
}

void to_json(nlohmann::json& json, Policy::Mode mode) { writeText(json, mode); }
void to_json(nlohmann::ordered_json& json, Policy::Mode mode) { writeText(json, mode); }
void from_json(const nlohmann::json& json, Policy::Mode& mode) { readEnumerationJSON(json, mode, parseMode); }
void to_json(nlohmann::json& json, Policy::ListMode listMode) { writeText(json, listMode); }
void to_json(nlohmann::ordered_json& json, Policy::ListMode listMode) { writeText(json, listMode); }
void from_json(const nlohmann::json& json, Policy::ListMode& listMode) { readEnumerationJSON(json, listMode, parseListMode); }

}  // namespace fenwarden
