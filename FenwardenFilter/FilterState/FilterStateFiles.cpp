#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "FenwardenFilter/FilterBase/StateFolder.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/FilterState/ModeInForce.h"
#include "FenwardenRules/Configuration/FilterConfigTexts.h"
#include "Platform/Data/JSON.h"
#include "Platform/Storage/Files.h"
#include "Platform/Text/JSONTexts.h"

// The filter state's files: the folder and its writer, "config.json",
// "memory.json" and "running", read at start-up and saved on the
// "filter-memory" queue.

namespace fenwarden {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> inFolder(const std::optional<fs::path>& folder, std::string_view name) {
    if (!folder) return std::nullopt;
    return *folder / name;
}

bool reproduces(const std::string& key, const nlohmann::json& stored, const nlohmann::json& rewritten) {
    if (FilterConfigTexts::field(key) && stored.is_string()) {
        if (!rewritten.is_string()) return false;
        return rewritten.get_ref<const std::string&>() ==
               (stored.get_ref<const std::string&>().empty() ? "" : "-");
    }
    return stored == rewritten;
}

// The configuration (its list texts "-" where they are not empty) written
// again gives every key of the stored document as it stood.
bool reproducesAll(const nlohmann::json& stored, const FilterConfig& marked) {
    const auto rewritten = platform::parseJSON(platform::compactJSON(nlohmann::ordered_json(marked)));
    if (!rewritten || !rewritten->is_object()) return true;
    for (const auto& [key, value] : stored.items()) {
        const nlohmann::json* again = platform::member(*rewritten, key);
        if (rewritten->empty() || !again || !reproduces(key, value, *again)) return false;
    }
    return true;
}

// A key that is absent, null or of another shape leaves its field absent.
template <typename Value>
std::optional<Value> readField(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = platform::member(object, key);
    if (!value) return std::nullopt;
    return platform::readValue<Value>(*value);
}

std::optional<std::set<std::string>> readSet(const nlohmann::json& object, std::string_view key) {
    auto entries = readField<std::vector<std::string>>(object, key);
    if (!entries) return std::nullopt;
    return std::set<std::string>(entries->begin(), entries->end());
}

std::optional<std::map<std::string, SecureConnectionApp::State>> readDecisions(const nlohmann::json& object) {
    auto texts = readField<std::map<std::string, std::string>>(object, "clientDecisions");
    if (!texts) return std::nullopt;
    std::map<std::string, SecureConnectionApp::State> decisions;
    for (const auto& [key, text] : *texts) {
        if (auto state = parseState(text)) decisions.emplace(key, *state);
    }
    return decisions;
}

template <typename Json, typename Value>
void writeField(Json& object, std::string_view key, const std::optional<Value>& field) {
    if (field) object[std::string(key)] = *field;
}

template <typename Json>
void writeSet(Json& object, std::string_view key, const std::optional<std::set<std::string>>& field) {
    if (field) object[std::string(key)] = std::vector<std::string>(field->begin(), field->end());
}

}  // namespace

// Files ----------------------------------------------------------------------

const std::optional<fs::path>& FilterState::folderURL() { return StateFolder::shared().folderURL(); }

bool FilterState::writeFile(platform::ByteSpan bytes, const fs::path& url) {
    return StateFolder::shared().writeFile(bytes, url);
}

void FilterState::makeFolder(const fs::path& url) { StateFolder::makeFolder(url); }

std::optional<std::string> FilterState::relativePath(const fs::path& url) {
    return StateFolder::shared().relativePath(url);
}

void FilterState::holdFiles(const std::set<std::string>& keeping) { files->holdFiles(keeping); }

void FilterState::returnFiles() { files->returnFiles(); }

std::optional<fs::path> FilterState::runningURL() const { return inFolder(files->folderURL(), "running"); }

void FilterState::clearRunning() {
    const auto url = runningURL();
    if (!url) return;
    const auto bytes = platform::readFile(*url);
    if (!bytes) return;
    // Another process's marker, or one this process did not write, stays.
    if (platform::asText(*bytes) != std::to_string(getpid())) return;
    platform::removeFile(*url);
}

std::optional<fs::path> FilterState::configURL() const { return inFolder(files->folderURL(), "config.json"); }

std::optional<fs::path> FilterState::memoryURL() const { return inFolder(files->folderURL(), "memory.json"); }

// Memory ----------------------------------------------------------------------------

FilterState::Memory FilterState::Memory::fromJSON(const nlohmann::json& json) {
    Memory memory;
    if (!json.is_object()) return memory;
    memory.nativeNames = readField<std::map<std::string, std::string>>(json, "nativeNames");
    memory.tunnelApps = readSet(json, "tunnelApps");
    memory.tunnelTeams = readSet(json, "tunnelTeams");
    memory.udpTransports = readField<std::map<std::string, platform::Date>>(json, "udpTransports");
    memory.tcpTransports = readField<std::map<std::string, platform::Date>>(json, "tcpTransports");
    memory.vpnTransports = readField<std::map<std::string, platform::Date>>(json, "vpnTransports");
    memory.clientDecisions = readDecisions(json);
    memory.clientTeams = readField<std::map<std::string, std::string>>(json, "clientTeams");
    memory.clientPaths = readField<std::map<std::string, std::string>>(json, "clientPaths");
    memory.proposedClients = readField<std::map<std::string, platform::Date>>(json, "proposedClients");
    memory.connectingClients = readSet(json, "connectingClients");
    return memory;
}

nlohmann::ordered_json FilterState::Memory::toJSON() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    writeField(json, "nativeNames", nativeNames);
    writeSet(json, "tunnelApps", tunnelApps);
    writeSet(json, "tunnelTeams", tunnelTeams);
    writeField(json, "udpTransports", udpTransports);
    writeField(json, "tcpTransports", tcpTransports);
    writeField(json, "vpnTransports", vpnTransports);
    if (clientDecisions) {
        nlohmann::ordered_json decisions = nlohmann::ordered_json::object();
        for (const auto& [key, state] : *clientDecisions) decisions[key] = std::string(toString(state));
        json["clientDecisions"] = std::move(decisions);
    }
    writeField(json, "clientTeams", clientTeams);
    writeField(json, "clientPaths", clientPaths);
    writeField(json, "proposedClients", proposedClients);
    writeSet(json, "connectingClients", connectingClients);
    return json;
}

// Start-up ---------------------------------------------------------------------------

FilterState::StartingPoint FilterState::readStartingPoint(const std::shared_ptr<StateFolder>& folder) {
    StartingPoint start;
    const auto& base = folder->folderURL();
    if (!base) return start;
    if (auto bytes = platform::readFile(*base / "config.json")) {
        auto [read, inPart] = readConfig(*bytes);
        if (read) start.config = std::move(*read);
        start.decoded = read.has_value();
        start.readInPart = inPart;
    }
    if (auto bytes = platform::readFile(*base / "memory.json")) {
        if (auto json = platform::parseJSON(platform::asText(*bytes))) start.memory = Memory::fromJSON(*json);
    }
    return start;
}

// The list texts, tens of megabytes each, go from the file's bytes into the
// configuration whole; the document keeps "-" for each that is not empty, as
// the comparison with the rewritten document expects.
std::pair<std::optional<FilterConfig>, bool> FilterState::readConfig(platform::ByteSpan bytes) {
    auto stored = platform::parseJSONTakingTexts(platform::asText(bytes), FilterConfigTexts::keys());
    if (!stored) return {std::nullopt, true};
    for (const auto& [key, text] : stored->texts) {
        if (!text.empty()) stored->document[key] = "-";
    }
    auto decoded = FilterConfig::fromJSON(stored->document);
    if (!decoded) return {std::nullopt, true};
    const bool inPart = !reproducesAll(stored->document, *decoded);
    for (auto& [key, text] : stored->texts) (*decoded).*FilterConfigTexts::field(key) = std::move(text);
    return {std::move(decoded), inPart};
}

FilterState::Compiled FilterState::compile(const FilterConfig& from, const ConfigLists::Kept& kept,
                                           std::shared_ptr<const FilterConfig::LeadingNames> keptNames) const {
    auto [extended, basic] = policiesWithLists(from, ConfigLists::read(from, kept));
    extended.ownServers = environment.ownServers;
    basic.ownServers = environment.ownServers;
    // Only the split routes' resolver entry reads them, and only with an allow list.
    std::shared_ptr<const FilterConfig::LeadingNames> names;
    if (from.splitRoutes && from.listMode == Policy::ListMode::allowlist) {
        names = kept.allowed && keptNames
                    ? std::move(keptNames)
                    : std::make_shared<const FilterConfig::LeadingNames>(from.leadingAllowedNames(*basic.list));
    }
    return {std::move(extended), std::move(basic), std::move(names)};
}

// Saves ------------------------------------------------------------------------------

// Changes made while a save waits are written by that save: a burst of
// changes beside a long list writes it once, not once per change.
void FilterState::saveConfig() {
    {
        std::lock_guard guard(lock);
        configOnFile = true;
        if (std::exchange(configSavePending, true)) return;
    }
    saving.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->writeConfig();
    });
}

void FilterState::writeConfig() {
    FilterConfig copy;
    FilterConfigTexts::Digests digests;
    std::optional<FilterConfigTexts::Texts> texts;
    {
        std::lock_guard guard(lock);
        configSavePending = false;
        if (keepsStoredConfig) return;
        copy = config;
        digests = listDigests;
        texts = std::exchange(unsavedTexts, std::nullopt);
        // A pause does not outlive the process: the next one starts enforcing.
        if (revertBack) copy.mode = *revertBack;
    }
    const auto url = configURL();
    if (!url) return;
    if (!texts) texts = textsOnFile(digests);
    if (!texts) {
        log.error("%{public}s", "config: not saved, the lists on file are not those in force");
        return;
    }
    FilterConfigTexts::put(copy, std::move(*texts));
    // Written in pieces: the document's text would be a second copy of the
    // lists, tens of megabytes beside a subscription of a million names.
    const nlohmann::ordered_json document(std::move(copy));
    files->writeFile([&document](const platform::ByteSink& take) { return platform::writeCompactJSON(document, take); },
                     *url);
}

// The texts in force as the file holds them; none when it holds others.
std::optional<FilterConfigTexts::Texts> FilterState::textsOnFile(const FilterConfigTexts::Digests& digests) const {
    if (digests == FilterConfigTexts::digests(FilterConfig{})) return FilterConfigTexts::Texts{};
    const auto url = configURL();
    const auto bytes = url ? platform::readFile(*url) : std::nullopt;
    auto stored = bytes ? readConfig(*bytes).first : std::nullopt;
    if (!stored || FilterConfigTexts::digests(*stored) != digests) return std::nullopt;
    return FilterConfigTexts::take(*stored);
}

void FilterState::saveMemory() {
    {
        std::lock_guard guard(lock);
        if (std::exchange(savePending, true)) return;
    }
    saving.asyncAfter(memorySaveDelay, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->writeMemoryIfPending();
    });
}

void FilterState::writeMemoryIfPending() {
    Memory copy;
    {
        std::lock_guard guard(lock);
        // The stop wrote it already.
        if (!std::exchange(savePending, false)) return;
        copy = memory;
    }
    if (const auto url = memoryURL()) files->writeFile(platform::asBytes(platform::compactJSON(copy.toJSON())), *url);
}

void FilterState::finishSaves() {
    saving.sync([this] { writeMemoryIfPending(); });
}

void FilterState::markRunning() {
    if (const auto url = runningURL()) files->writeFile(platform::asBytes(std::to_string(getpid())), *url);
    // A start with the file's own configuration leaves it as it is: writing a
    // list of a million lines again would only cost the start its time.
    bool onFile;
    {
        std::lock_guard guard(lock);
        onFile = configOnFile;
    }
    if (!onFile) saveConfig();
    std::string modeLine;
    {
        std::lock_guard guard(lock);
        modeLine = modeInForce(config.mode, config.listMode, revertAt.has_value(), awaitsClientLocked());
    }
    log.log("%{public}s", modeLine);
}

}  // namespace fenwarden
