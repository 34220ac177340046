#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"
#include "FenwardenFilter/ProgramIdentity/ProcessTable.h"
#include "FenwardenRules/Lineage/Forebear.h"
#include "FenwardenRules/Lineage/LaunchedProgram.h"

namespace fenwarden {

// The chains of launchers of processes, nearest first, remembered per
// process instance so that a walk for a sibling or a child stops at the first
// remembered ancestor, and kept across a restart in "lineage.json" (deleted
// when read, written at stop).
//
// Thread-safe: `lock` guards `chains` and `files` and is held only for
// look-ups and stores; every process, file and signature question runs
// outside it. Two threads asking for one process may both walk; the chain
// stored first for a link stays.
class Lineage {
public:
    // One process instance; `version` is the audit token's word 7, absent
    // when no token could be had.
    struct Key {
        int32_t pid = 0;
        uint64_t started = 0;
        std::optional<uint32_t> version;

        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const noexcept;
    };

    // One entry of the file.
    struct Saved {
        Key key;
        std::vector<Forebear> chain;

        bool operator==(const Saved&) const = default;
    };

    // One running program that inherits a launcher's rule.
    struct Launched {
        int32_t pid = 0;
        Forebear program;
        std::optional<std::string> file;
        std::string entry;
        Forebear launchedBy;
        std::optional<std::string> exempt;  // "excepted" or "client"

        bool operator==(const Launched&) const = default;
    };

    // What the lineage asks beyond the process table.
    struct Neighbours {
        // The identity of a program file alone.
        std::function<AppIdentity(const std::string& path)> examine;
        // The remembered identity of a token's process; computes nothing.
        std::function<std::optional<AppIdentity>(const platform::Bytes& token)> cached;
        // Whether the user allowed this program of the secure connection.
        std::function<bool(const std::string& key)> isAllowedClient;
        // Whether the process runs code of this project's own team.
        std::function<bool(int32_t pid, std::optional<uint32_t> version, const std::optional<std::string>& path)>
            runsOwnCode;
        // Writes the file atomically, kept out of backups.
        std::function<bool(platform::ByteSpan bytes, const std::filesystem::path& url)> writeFile;
    };

    static constexpr size_t linksBound = 16;
    static constexpr size_t chainsBound = 2000;
    static constexpr size_t filesBound = 2000;
    static constexpr size_t loadedBound = 2000;

    // `fileURL` is the file's location, none when there is no state folder.
    Lineage(const ProcessTable& table, std::optional<std::filesystem::path> fileURL, Neighbours neighbours);
    static Lineage& shared();
    // Put together in FilterAssembly: they reach up to the filter state.
    static Neighbours standardNeighbours();

    // The launchers of the process instance, nearest first; empty when
    // nothing is known.
    std::vector<Forebear> forebears(int32_t pid, std::optional<uint32_t> version);
    // The remembered launchers of the instance a token's process id and
    // version name; reads no process (the version digests the start time).
    std::optional<std::vector<Forebear>> remembered(int32_t pid, uint32_t version);
    // The running programs whose launchers fit an entry of the query, with
    // the rule each inherits, in the order of the process list.
    static std::vector<LaunchedProgram> programs(const LaunchedQuery& query);
    std::vector<LaunchedProgram> launchedPrograms(const LaunchedQuery& query);
    std::vector<Launched> launched(const LaunchedQuery& query);

    // Reads and deletes the file, keeping chains of processes still running.
    void load();
    // Writes the non-empty chains; nothing when there are none.
    void save();

    size_t chainCount();

private:
    struct File {
        std::optional<int64_t> changed;  // modification time in nanoseconds
        Forebear forebear;
    };
    struct Link {
        Key key;
        Forebear forebear;
    };

    std::optional<uint32_t> versionOf(int32_t pid) const;
    std::optional<Forebear> forebear(int32_t pid, std::optional<uint32_t> version);
    std::optional<Forebear> fileForebear(const std::string& path);
    void storeWalk(const Key& key, const std::vector<Link>& links, const std::vector<Forebear>& chain);
    std::optional<std::vector<Forebear>> rememberedLocked(int32_t pid, uint32_t version) const;
    void indexLocked(const Key& key);
    // Drops the ended processes and, past 1500 left, all but the 1000 latest started.
    void pruneLocked(const std::vector<Key>& ended);
    void merge(std::vector<Saved> saved);
    static std::optional<Key> keyFromJSON(const nlohmann::json& json);
    static std::optional<Saved> savedFromJSON(const nlohmann::json& json);

    const ProcessTable& table;
    const std::optional<std::filesystem::path> fileURL;
    const Neighbours neighbours;

    std::mutex lock;
    std::unordered_map<Key, std::vector<Forebear>, KeyHash> chains;
    // The start time of each remembered instance with a version, by process
    // id and version; an entry whose chain was dropped finds nothing.
    std::unordered_map<uint64_t, uint64_t> startedByVersion;
    std::unordered_map<std::string, File> files;
};

}  // namespace fenwarden
