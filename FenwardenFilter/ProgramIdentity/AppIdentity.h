#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "Platform/Data/Bytes.h"
#include "Platform/Time/Date.h"

namespace platform {
class Process;
}

namespace fenwarden {

class ProgramFiles;
class TunnelOwners;

// Who the program behind a flow or a process is: a plain value, copied
// freely. It is read from the running code (the process's executable, named
// by the audit token's process and version) or from a program file, and
// remembered per process in `Cache`.
//
// Linux has no code signatures: a system program (root's, in root's
// folders) counts as signed by the operating system's maker ("apple") and is
// named by its file name; this project's installed programs carry its team
// and the identifier of their "Info.json"; every other program is unsigned
// and known by the SHA-256 of its executable ("file:…"). Nothing is an
// invalid signature, and there are no "code:" signers or told identifiers.
struct AppIdentity {
    // Remembered identities by process key.
    class Cache;

    std::optional<std::string> identifier;
    std::optional<std::string> bundle;
    std::optional<uint32_t> euid;
    std::optional<int32_t> pid;
    std::optional<std::string> team;
    // The team when the program has one, else "apple" for a system program,
    // else "file:" followed by the hexadecimal SHA-256 of the executable.
    std::optional<std::string> signer;
    bool appCarriesTunnelProvider = false;
    bool isApple = false;
    bool isTunnelProvider = false;
    std::optional<std::string> path;
    std::optional<std::string> appTeam;
    std::optional<std::string> toldIdentifier;

    bool operator==(const AppIdentity&) const = default;

    // The identity of the process a 32-byte audit token names, remembered;
    // the empty identity for any other token, and then nothing is cached.
    static AppIdentity fromToken(const std::optional<platform::Bytes>& token);
    static AppIdentity fromToken(const std::optional<platform::Bytes>& token, Cache& cache, ProgramFiles& files);
    // `fromToken` for the packet path: the identity remembered, or read from
    // the running executable when that needs no reading of a file's contents
    // (its digest and application remembered), and then remembered. None,
    // and nothing remembered, where only the whole reading can tell.
    static std::optional<AppIdentity> fromTokenAtOnce(const std::optional<platform::Bytes>& token);
    static std::optional<AppIdentity> fromTokenAtOnce(const std::optional<platform::Bytes>& token, Cache& cache,
                                                      ProgramFiles& files);
    // The remembered, unexpired identity of the token's process; computes nothing.
    static std::optional<AppIdentity> cached(const std::optional<platform::Bytes>& token);
    static std::optional<AppIdentity> cached(const std::optional<platform::Bytes>& token, Cache& cache);
    // The identity of a program file alone (no process).
    static AppIdentity fromPath(const std::string& path);
    static AppIdentity fromPath(const std::string& path, ProgramFiles& files);
    // A token's process key: process id in the high half, version in the low.
    static uint64_t process(platform::ByteSpan token);

    // Fills the identity from the running code (a process whose token
    // version is `version`) or, without one, from the file at `path`.
    // Answers whether an executable was read.
    bool readSignature(const platform::Process* running, std::optional<uint32_t> version,
                       const std::optional<std::string>& path, ProgramFiles& files);

    // Names of the program, first present field winning.
    std::optional<std::string> shown() const;    // bundle, identifier, path, told identifier
    std::optional<std::string> key() const;      // bundle, identifier, path
    std::optional<std::string> program() const;  // identifier, path

    // Made by this project's own team; false when either team is unknown.
    // `ownTeam` defaults to `ownTeam()`.
    bool isOwn() const;
    bool isOwn(const std::optional<std::string>& ownTeam) const;
    // Runs as root and is neither a system program nor this project's own.
    bool isForeignRoot() const;
    bool isForeignRoot(const std::optional<std::string>& ownTeam) const;
    // A system program, by the flag or by the file at its path.
    bool isAppleSigned() const;
    bool isAppleSigned(ProgramFiles& files) const;
    // A tunnel provider not of the system; or a process of another maker
    // running as root that owns a tunnel interface (any such process when the
    // filter cannot look into others).
    bool holdsTunnel(bool sandboxed, TunnelOwners& owners) const;
    // Whether `holdsTunnel` answers from the identity alone, without
    // looking for the tunnels' owners.
    bool holdsTunnelKnown(bool sandboxed) const;

    // The team of the running program's own identity, read once; none when
    // it cannot be read.
    static const std::optional<std::string>& ownTeam();
    // The bundle identifier of the application installed with the daemon,
    // read once.
    static const std::optional<std::string>& ownAppBundle();
};

// Remembered identities by process key. Entries of complete identities
// never go stale (a new process, even at the same id, has another key);
// incomplete ones go stale after 5 s. Past 1000 entries a store first
// prunes stale entries and ended processes, and empties the table when
// more than 750 survive. The lock is held only to look up, store and
// prune; the work of a miss runs outside it.
class AppIdentity::Cache {
public:
    using Running = std::function<bool(int32_t pid)>;

    static constexpr size_t pruneAbove = 1000;
    static constexpr size_t survivorsBound = 750;

    // `running` defaults to signal 0: a process runs unless that fails with
    // ESRCH. A prune calls it under the cache's lock, so it must take no lock.
    explicit Cache(Running running = {});
    static Cache& shared();

    std::optional<AppIdentity> lookup(uint64_t key);
    void store(const AppIdentity& identity, uint64_t key, std::optional<platform::Date> until);
    size_t size();

private:
    struct Entry {
        AppIdentity identity;
        std::optional<platform::Date> until;
    };

    void pruneLocked(platform::Date now);

    std::mutex lock;
    std::unordered_map<uint64_t, Entry> items;
    Running running;
};

}  // namespace fenwarden
