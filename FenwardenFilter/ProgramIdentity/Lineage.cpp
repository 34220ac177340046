/*
 * Works out which programs launched a process by walking parent ids upward, and remembers each
 * result under process id, start time and token version. `forebears` tries what is remembered,
 * then walks until a known ancestor, a break or the link bound, and `storeWalk` files the result
 * for the process and the ancestors it met. `launched` does this for the running processes and
 * asks a temporary policy which launcher's rule each inherits. `save` and `load` carry chains over
 * a restart. Methods ending in `Locked` need `lock` held by their caller.
 */
#include "FenwardenFilter/ProgramIdentity/Lineage.h"

#include <algorithm>
#include <set>

#include <sys/stat.h>

#include "FenwardenFilter/FilterBase/StateFolder.h"
#include "FenwardenRules/Policy/Policy.h"
#include "Platform/Data/JSON.h"
#include "Platform/Processes/AuditToken.h"
#include "Platform/Storage/Files.h"

namespace fenwarden {

namespace {

// A failed stat gives none, which `fileForebear` compares like a time: two failures in a row count
// as an unchanged file.
std::optional<int64_t> modificationTime(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

// A policy that holds nothing but the launcher entries, so its inherited
// rule answers for them alone.
Policy launcherPolicy(const std::set<std::string>& entries, std::map<std::string, std::set<std::string>> except) {
    Policy policy;
    policy.mode = Policy::Mode::enforce;
    policy.listMode = Policy::ListMode::blocklist;
    policy.deniedApps = entries;
    policy.inheritDenied = entries;
    policy.inheritDeniedExcept = std::move(except);
    return policy;
}

}  // namespace

size_t Lineage::KeyHash::operator()(const Key& key) const noexcept {
    size_t hash = std::hash<int32_t>()(key.pid);
    const auto feed = [&hash](uint64_t value) { hash = hash * 1'000'003 ^ std::hash<uint64_t>()(value); };
    feed(key.started);
    // Whether a version exists is fed by itself, so an absent version feeds 0 while version 0
    // feeds 1 and then 0.
    feed(key.version ? 1 : 0);
    if (key.version) feed(*key.version);
    return hash;
}

Lineage::Lineage(const ProcessTable& table, std::optional<std::filesystem::path> fileURL, Neighbours neighbours)
    : table(table), fileURL(std::move(fileURL)), neighbours(std::move(neighbours)) {}

Lineage& Lineage::shared() {
    static const SystemProcesses processes;
    static Lineage* const lineage = [] {
        const auto& folder = StateFolder::shared().folderURL();
        std::optional<std::filesystem::path> file;
        // Without a state folder `file` stays empty, and `load` and `save` then do nothing.
        if (folder) file = *folder / "lineage.json";
        return new Lineage(processes, file, standardNeighbours());
    }();  // never freed: chains are asked until the process ends
    return *lineage;
}

std::optional<uint32_t> Lineage::versionOf(int32_t pid) const {
    const auto token = table.auditToken(pid);
    if (!token) return std::nullopt;
    return platform::AuditToken::processIDVersion(*token);
}

std::optional<Forebear> Lineage::forebear(int32_t pid, std::optional<uint32_t> version) {
    const auto token = table.auditToken(pid);
    // The id may have passed to another process since the caller read `version`, so a remembered
    // identity counts only for a token of that version. Without a version, whatever token the id
    // has now is accepted.
    if (token && (!version || platform::AuditToken::processIDVersion(*token) == version)) {
        if (auto identity = neighbours.cached(*token)) return Forebear{identity->program(), identity->bundle};
    }
    const auto path = table.path(pid, version);
    if (!path) return std::nullopt;
    return fileForebear(*path);
}

// Remembered by path and modification time, so a program file is examined
// once per version of the file.
std::optional<Forebear> Lineage::fileForebear(const std::string& path) {
    // Taken before the examination: a file replaced meanwhile is stored under its older time, so
    // the next question sees a difference and examines it again.
    const auto changed = modificationTime(path);
    {
        std::lock_guard guard(lock);
        const auto found = files.find(path);
        if (found != files.end() && found->second.changed == changed) return found->second.forebear;
    }
    const AppIdentity identity = neighbours.examine(path);
    Forebear forebear{identity.identifier ? identity.identifier : identity.path, identity.bundle};
    // The path asked for is the last resort, so a forebear from here has an identifier even when
    // the examination yields none.
    if (!forebear.identifier) forebear.identifier = path;
    std::lock_guard guard(lock);
    // The test precedes the insertion, so the map can reach 2001 entries; the next store empties
    // it and starts again with one. That costs repeated examinations, not wrong answers.
    if (files.size() > filesBound) files.clear();
    files[path] = File{changed, forebear};
    return forebear;
}

namespace {

// The id fills the upper 32 bits and the version the lower: id 5 with version 7 gives 21474836487.
// Different pairs therefore never share a key.
uint64_t versionKey(int32_t pid, uint32_t version) {
    return uint64_t(uint32_t(pid)) << 32 | version;
}

}  // namespace

std::optional<std::vector<Forebear>> Lineage::remembered(int32_t pid, uint32_t version) {
    std::lock_guard guard(lock);
    return rememberedLocked(pid, version);
}

// The index supplies the start time that the full key needs and the caller lacks. An empty chain
// is still an answer, a process for which a walk found no launcher, and differs from none.
std::optional<std::vector<Forebear>> Lineage::rememberedLocked(int32_t pid, uint32_t version) const {
    const auto started = startedByVersion.find(versionKey(pid, version));
    if (started == startedByVersion.end()) return std::nullopt;
    const auto found = chains.find(Key{pid, started->second, version});
    if (found == chains.end()) return std::nullopt;
    return found->second;
}

void Lineage::indexLocked(const Key& key) {
    // An instance without a version can't be indexed; `forebears` finds it by its start time
    // instead.
    if (key.version) startedByVersion[versionKey(key.pid, *key.version)] = key.started;
}

std::vector<Forebear> Lineage::forebears(int32_t pid, std::optional<uint32_t> version) {
    // Ids below 2 have no chain, and the walk below stops before them, so process 1 does not
    // appear as a launcher.
    if (pid < 2) return {};
    if (version) {
        std::lock_guard guard(lock);
        if (auto chain = rememberedLocked(pid, *version)) return std::move(*chain);
    }
    // A known instance costs one read of its start time.
    const auto started = table.started(pid);
    if (!started) return {};
    {
        std::lock_guard guard(lock);
        // This look-up also serves instances without a version, which the index cannot find.
        const auto found = chains.find(Key{pid, *started, version});
        if (found != chains.end()) return found->second;
    }
    const auto info = table.bsdInfo(pid);
    if (!info) return {};
    // The start time comes from the same reading as the parent id, not from the earlier question,
    // so both describe one instance even if the id changed hands in between.
    const Key key{pid, info->started, version};

    std::vector<Link> links;
    std::vector<Forebear> rest;
    int32_t parent = info->parent;
    uint64_t childStarted = info->started;
    // The bound counts the ancestors walked here, not the finished chain: a remembered rest is
    // added whole, so a chain can exceed 16.
    while (links.size() < linksBound && parent >= 2) {
        const auto parentInfo = table.bsdInfo(parent);
        // A parent younger than its child is a later process that took the
        // id of the one that exited.
        if (!parentInfo || parentInfo->started > childStarted) break;
        const auto parentVersion = versionOf(parent);
        const auto parentForebear = forebear(parent, parentVersion);
        // Version and identity came from separate questions. A changed start time shows that the
        // id passed to another process meanwhile, so the link is dropped and the chain ends below
        // it.
        const auto again = table.bsdInfo(parent);
        if (!again || again->started != parentInfo->started || !parentForebear) break;
        links.push_back(Link{Key{parent, parentInfo->started, parentVersion}, *parentForebear});
        {
            std::lock_guard guard(lock);
            const auto found = chains.find(links.back().key);
            if (found != chains.end()) {
                // The remembered chain starts above the ancestor just added, so nothing doubles:
                // if parent B is known with chain [A], `links` holds B, `rest` holds A, and the
                // result is [B, A].
                rest = found->second;
                break;
            }
        }
        childStarted = parentInfo->started;
        parent = parentInfo->parent;
    }

    std::vector<Forebear> chain;
    for (const auto& link : links) chain.push_back(link.forebear);
    chain.insert(chain.end(), rest.begin(), rest.end());
    storeWalk(key, links, chain);
    return chain;
}

// Every ancestor met gets its own chain, the part of this one above it.
void Lineage::storeWalk(const Key& key, const std::vector<Link>& links, const std::vector<Forebear>& chain) {
    std::vector<Key> known;
    {
        std::lock_guard guard(lock);
        // The keys are copied only once the bound is passed; otherwise `known` stays empty and no
        // pruning follows.
        if (chains.size() > chainsBound) {
            for (const auto& entry : chains) known.push_back(entry.first);
        }
    }
    // Which remembered processes still run is asked outside the lock.
    std::vector<Key> ended;
    for (const auto& candidate : known) {
        if (!table.isRunning(candidate.pid, candidate.started)) ended.push_back(candidate);
    }
    std::lock_guard guard(lock);
    // Pruning comes before the new chains go in, so it cannot drop them.
    if (!known.empty()) pruneLocked(ended);
    chains[key] = chain;
    indexLocked(key);
    for (size_t index = 0; index < links.size(); ++index) {
        // For the chain [B, A], B gets [A] and A gets an empty chain. An ancestor that already has
        // a chain keeps it, while the process asked about had its own overwritten above.
        if (chains.try_emplace(links[index].key, chain.begin() + std::ptrdiff_t(index + 1), chain.end()).second) {
            indexLocked(links[index].key);
        }
    }
}

void Lineage::pruneLocked(const std::vector<Key>& ended) {
    // The lock was free while the processes were asked, so a key may already be gone; erasing it
    // again does nothing.
    for (const auto& key : ended) chains.erase(key);
    // With 2001 chains, 600 ended ones leave 1401, which all stay; 400 leave 1601, which are cut
    // to 1000. The deep cut leaves room for many stores before the next pruning.
    if (chains.size() > 1500) {
        std::vector<std::pair<Key, std::vector<Forebear>>> kept(std::make_move_iterator(chains.begin()),
                                                                std::make_move_iterator(chains.end()));
        std::stable_sort(kept.begin(), kept.end(),
                         [](const auto& a, const auto& b) { return a.first.started > b.first.started; });
        kept.resize(1000);
        chains.clear();
        for (auto& [key, chain] : kept) chains.emplace(key, std::move(chain));
    }
    // Rebuilt from the chains that remain, so the index does not keep growing with dropped
    // instances.
    startedByVersion.clear();
    for (const auto& entry : chains) indexLocked(entry.first);
}

size_t Lineage::chainCount() {
    std::lock_guard guard(lock);
    return chains.size();
}

// Launched programs ----------------------------------------------------------------

std::vector<Lineage::Launched> Lineage::launched(const LaunchedQuery& query) {
    const std::set<std::string> entries(query.entries.begin(), query.entries.end());
    if (entries.empty()) return {};
    std::map<std::string, std::set<std::string>> except;
    for (const auto& [entry, programs] : query.except) except[entry] = {programs.begin(), programs.end()};
    // The two policies differ only in the exceptions: a rule that the first finds and the second
    // does not was lifted by an exception.
    const Policy launchers = launcherPolicy(entries, {});
    const Policy excepting = launcherPolicy(entries, std::move(except));

    std::vector<Launched> found;
    for (const int32_t pid : table.allPIDs()) {
        if (pid < 2) continue;
        const auto version = versionOf(pid);
        const auto program = forebear(pid, version);
        if (!program) continue;
        const bool isLauncher =
            std::any_of(entries.begin(), entries.end(), [&](const auto& entry) { return Policy::fits(*program, entry); });
        // A program that is itself an entry is left out, even when another entry launched it.
        if (isLauncher) continue;
        const auto chain = forebears(pid, version);
        if (chain.empty()) continue;
        const auto rule = launchers.inheritedRule(*program, chain);
        // Depth 1 means the nearest launcher, `chain[0]`, and depth 3 means `chain[2]`. Any depth
        // outside the chain is skipped, as it would index past the ends.
        if (!rule || rule->depth < 1 || size_t(rule->depth) > chain.size()) continue;
        std::optional<std::string> exempt;
        // An exception is tested first, so a program that is both excepted and an allowed client
        // reports "excepted".
        if (!excepting.inheritedRule(*program, chain)) {
            exempt = "excepted";
        } else if (const auto& key = program->key(); key && neighbours.isAllowedClient(*key)) {
            exempt = "client";
        }
        found.push_back(Launched{pid, *program, table.path(pid, version), rule->entry,
                                 chain[size_t(rule->depth) - 1], exempt});
    }
    return found;
}

std::vector<LaunchedProgram> Lineage::launchedPrograms(const LaunchedQuery& query) {
    std::vector<LaunchedProgram> answer;
    for (auto& launched : launched(query)) {
        // Asked only where no exemption stands, so "excepted" and "client" win over "own". The
        // version is read anew because `Launched` does not carry it.
        if (!launched.exempt && neighbours.runsOwnCode(launched.pid, versionOf(launched.pid), launched.file)) {
            launched.exempt = "own";
        }
        answer.push_back(LaunchedProgram{launched.program, launched.file, launched.entry, launched.launchedBy,
                                         launched.exempt});
    }
    return answer;
}

std::vector<LaunchedProgram> Lineage::programs(const LaunchedQuery& query) {
    return shared().launchedPrograms(query);
}

// The file -------------------------------------------------------------------------

std::optional<Lineage::Key> Lineage::keyFromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    const auto pid = json.find("pid");
    const auto started = json.find("started");
    if (pid == json.end() || !pid->is_number_integer() || started == json.end() || !started->is_number_unsigned()) {
        return std::nullopt;
    }
    const int64_t pidValue = pid->get<int64_t>();
    // Checked at 64 bits before narrowing: 4294967297 would otherwise become process id 1.
    if (pidValue < INT32_MIN || pidValue > INT32_MAX) return std::nullopt;
    Key key{int32_t(pidValue), started->get<uint64_t>(), std::nullopt};
    const auto version = json.find("version");
    if (version != json.end()) {
        // A missing version is valid, but a malformed one refuses the key instead of passing as
        // missing.
        if (!version->is_number_unsigned() || version->get<uint64_t>() > UINT32_MAX) return std::nullopt;
        key.version = version->get<uint32_t>();
    }
    return key;
}

std::optional<Lineage::Saved> Lineage::savedFromJSON(const nlohmann::json& json) {
    // Both members must exist before `[]` is used, which on a const JSON object requires the key
    // to be present.
    if (!json.is_object() || !json.contains("key") || !json.contains("chain")) return std::nullopt;
    auto key = keyFromJSON(json["key"]);
    const auto& chainJSON = json["chain"];
    if (!key || !chainJSON.is_array()) return std::nullopt;
    Saved saved{*key, {}};
    for (const auto& item : chainJSON) {
        auto forebear = Forebear::fromJSON(item);
        if (!forebear) return std::nullopt;
        saved.chain.push_back(std::move(*forebear));
    }
    return saved;
}

void Lineage::load() {
    if (!fileURL) return;
    const auto bytes = platform::readFile(*fileURL);
    if (!bytes) return;
    // Read at most once: a file of an earlier run never outlives this start.
    std::error_code ignored;
    std::filesystem::remove(*fileURL, ignored);
    // Text that does not parse becomes null, which the array test then turns away.
    const auto json = platform::parseJSON(platform::asText(*bytes)).value_or(nullptr);
    if (!json.is_array()) return;
    // Chains are gathered here first, so a malformed entry late in the file leaves nothing half
    // loaded.
    std::vector<Saved> kept;
    for (const auto& item : json) {
        auto saved = savedFromJSON(item);
        // A malformed entry makes the whole file undecodable, as one array.
        if (!saved) return;
        if (saved->key.pid <= 0) continue;
        const auto info = table.bsdInfo(saved->key.pid);
        if (info && info->started == saved->key.started) kept.push_back(std::move(*saved));
    }
    merge(std::move(kept));
}

void Lineage::merge(std::vector<Saved> saved) {
    if (saved.size() > loadedBound) saved.resize(loadedBound);
    std::lock_guard guard(lock);
    for (auto& entry : saved) {
        // A chain already walked since the start wins over the saved one, and only a chain really
        // added is indexed.
        if (chains.try_emplace(entry.key, std::move(entry.chain)).second) indexLocked(entry.key);
    }
}

void Lineage::save() {
    if (!fileURL) return;
    nlohmann::json array = nlohmann::json::array();
    {
        std::lock_guard guard(lock);
        for (const auto& [key, chain] : chains) {
            if (chain.empty()) continue;
            nlohmann::json keyJSON{{"pid", key.pid}, {"started", key.started}};
            // Left out rather than written as null: `keyFromJSON` refuses a null version, and one
            // refused entry discards the whole file.
            if (key.version) keyJSON["version"] = *key.version;
            array.push_back({{"key", std::move(keyJSON)}, {"chain", chain}});
        }
    }
    if (array.empty()) return;
    // Text building and writing happen after the lock is released, so look-ups don't wait for the
    // disk.
    const std::string text = array.dump();
    neighbours.writeFile(platform::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()), *fileURL);
}

}  // namespace fenwarden
