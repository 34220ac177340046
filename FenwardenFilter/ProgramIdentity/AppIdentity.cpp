/*
 * Turns an audit token or a program path into an AppIdentity and derives names and decisions from
 * it. A token is reduced to a process key and looked up in the cache; on a miss the running
 * process is opened, checked against the token's version, and its executable and enclosing
 * application are read through ProgramFiles. The whole reading stores what it gets, with an expiry
 * when incomplete, while the at-once reading stores complete results only. Identities from a path
 * bypass the cache. The texts and flags at the end work on the filled fields.
 */
#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include "FenwardenFilter/ProgramIdentity/InstalledApplication.h"
#include "FenwardenFilter/ProgramIdentity/ProgramFiles.h"
#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"
#include "Platform/Identity/CodeIdentity.h"
#include "Platform/Processes/AuditToken.h"
#include "Platform/Processes/Process.h"
#include "Platform/Storage/FileDescriptor.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace {

// How long an identity read without its executable is trusted.
constexpr double incompleteLife = 5;

// A process of another user answers EPERM, which still proves that it exists, so only ESRCH counts
// as ended.
bool answersSignal(int32_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The result refers to the caller's own field or to the static empty value, so it must not outlive
// the object whose fields were passed.
const std::optional<std::string>& firstPresent(std::initializer_list<const std::optional<std::string>*> fields) {
    static const std::optional<std::string> none;
    for (const auto* field : fields)
        if (*field) return *field;
    return none;
}

// The added dot keeps the match on whole name parts: for the bundle "org.example.mail",
// "org.example.mail.helper" matches and "org.example.mailer" does not.
bool extendsIdentifier(const std::string& identifier, const std::string& bundle) {
    return identifier == bundle || identifier.starts_with(bundle + ".");
}

// The running code's executable, opened, when the process still runs the
// program of that version: an exec or a reused id since the token was made
// names another program.
platform::FileDescriptor executableOfVersion(const platform::Process& running, uint32_t version,
                                             struct stat& status) {
    // The file is opened before the version is checked, and the check uses this descriptor's
    // status. The caller then reads the same descriptor, so a later exec cannot change which file
    // is identified.
    auto executable = running.openExecutable();
    if (!executable || ::fstat(executable.get(), &status) != 0) return {};
    const auto stat = running.stat();
    if (!stat || platform::Process::version(stat->startTicks, status) != version) return {};
    return executable;
}

// O_NONBLOCK keeps the open from hanging on a FIFO without a writer; folders, devices and pipes
// are then refused by the regular file check.
platform::FileDescriptor openProgramFile(const std::string& path, struct stat& status) {
    platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
    return file;
}

// `readSignature`, reading at once where `reading` says so.
bool readCode(AppIdentity& identity, const platform::Process* running, std::optional<uint32_t> version,
              const std::optional<std::string>& filePath, ProgramFiles& files, ProgramFiles::Reading reading) {
    struct stat status {};
    platform::FileDescriptor executable;
    std::string at;
    if (running && version) {
        // Never the path of a bare process id: it may name another program by now.
        executable = executableOfVersion(*running, *version, status);
        // The contents come from the descriptor; this path only accompanies it and may be empty
        // when it cannot be read.
        at = running->executablePath().value_or("");
    } else if (filePath) {
        executable = openProgramFile(*filePath, status);
        at = *filePath;
    }
    if (!executable) return false;
    const auto code = files.identity(executable.get(), at, reading);
    if (!code) return false;
    // There are two levels of absence in the at-once case: no outer value means the answer is not
    // known yet and the reading fails, while an empty inner value means that the program has no
    // enclosing application, which is a valid answer.
    std::optional<ProgramFiles::Application> application;
    if (reading == ProgramFiles::Reading::whole) {
        application = files.enclosingApplication(*code, status);
    } else if (auto told = files.enclosingApplicationAtOnce(*code, status)) {
        application = std::move(*told);
    } else {
        return false;
    }

    // A system or own program is validly signed; every other one is unsigned.
    if (code->isApple || code->team) {
        // Nothing is written to the identity before this point, so a reading that returned false
        // has left its fields as they were.
        identity.identifier = code->identifier;
        identity.team = code->team;
        identity.isApple = code->isApple;
    }
    identity.isTunnelProvider = code->isTunnelProvider;
    identity.signer = code->signer;
    identity.path = code->path.string();

    // A program lying inside an application but signed by someone else must not take the
    // application's name. It still counts as read, hence true.
    if (!application || application->signing.signer != identity.signer) return true;
    // System programs share the signer "apple", so equal signers prove nothing between them; the
    // identifier must also be the application's bundle or lie below it.
    if (identity.signer == "apple" &&
        !(identity.identifier && extendsIdentifier(*identity.identifier, application->bundle))) {
        return true;
    }
    identity.bundle = application->bundle;
    identity.appCarriesTunnelProvider = application->signing.carriesTunnelProvider;
    identity.appTeam = application->signing.team;
    return true;
}

// The identity of the process a 32-byte token names, and whether it is
// complete: read from its running executable, of the token's version.
std::pair<AppIdentity, bool> processIdentity(platform::ByteSpan token, ProgramFiles& files,
                                             ProgramFiles::Reading reading) {
    // The token must have its full length, which the callers check, because the process id is used
    // below without a test. When the process is gone or has another version, the user and process
    // ids are still filled in but the result is incomplete.
    AppIdentity identity;
    identity.euid = platform::AuditToken::effectiveUserID(token);
    identity.pid = platform::AuditToken::processID(token);
    const auto version = platform::AuditToken::processIDVersion(token);
    const auto running = platform::Process::open(*identity.pid);
    const bool read = readCode(identity, running ? &*running : nullptr, version, std::nullopt, files, reading);
    return {identity, read && identity.signer && running};
}

}  // namespace

// Cache --------------------------------------------------------------------------------

AppIdentity::Cache::Cache(Running running) : running(running ? std::move(running) : answersSignal) {}

AppIdentity::Cache& AppIdentity::Cache::shared() {
    static Cache* const cache = new Cache;  // never freed: flows are identified until the process ends
    return *cache;
}

// Stale entries are dropped when they are next asked for. An entry without a time never expires,
// and one whose time equals now is still returned.
std::optional<AppIdentity> AppIdentity::Cache::lookup(uint64_t key) {
    const auto now = platform::Clock::current().now();
    std::lock_guard guard(lock);
    const auto found = items.find(key);
    if (found == items.end()) return std::nullopt;
    if (found->second.until && *found->second.until < now) {
        items.erase(found);
        return std::nullopt;
    }
    return found->second.identity;
}

void AppIdentity::Cache::store(const AppIdentity& identity, uint64_t key, std::optional<platform::Date> until) {
    const auto now = platform::Clock::current().now();
    std::lock_guard guard(lock);
    // Pruning comes before the insertion, so the table can hold 1001 entries: the store that finds
    // 1000 adds one more, and the next store prunes.
    if (items.size() > pruneAbove) pruneLocked(now);
    items[key] = Entry{identity, until};
}

size_t AppIdentity::Cache::size() {
    std::lock_guard guard(lock);
    return items.size();
}

void AppIdentity::Cache::pruneLocked(platform::Date now) {
    std::erase_if(items, [&](const auto& item) {
        const auto& [key, entry] = item;
        // The process id is the high half of the key, so an ended process is recognised without
        // looking into its identity.
        return (entry.until && *entry.until < now) || !running(int32_t(key >> 32));
    });
    // With 750 survivors, 251 new entries must be added before another prune, while 800 survivors
    // are all dropped. Without this bound, many living processes would make nearly every store
    // walk the whole table. Dropped identities are simply read again.
    if (items.size() > survivorsBound) items.clear();
}

// Identities ---------------------------------------------------------------------------

uint64_t AppIdentity::process(platform::ByteSpan token) {
    const auto pid = platform::AuditToken::word(token, platform::AuditToken::processIDWord).value_or(0);
    const auto version = platform::AuditToken::processIDVersion(token).value_or(0);
    // The id is widened before the shift, or its bits would be lost. Process 5 with version 7
    // gives 5 * 2^32 + 7 = 21474836487.
    return uint64_t(pid) << 32 | version;
}

AppIdentity AppIdentity::fromToken(const std::optional<platform::Bytes>& token) {
    return fromToken(token, Cache::shared(), ProgramFiles::shared());
}

// No lock is held between the lookup and the store, so two threads may read the same process at
// once; the later store replaces the earlier one.
AppIdentity AppIdentity::fromToken(const std::optional<platform::Bytes>& token, Cache& cache, ProgramFiles& files) {
    if (!token || token->size() != platform::AuditToken::length) return AppIdentity{};
    const auto key = process(*token);
    if (auto hit = cache.lookup(key)) return *hit;
    const auto [identity, complete] = processIdentity(*token, files, ProgramFiles::Reading::whole);
    std::optional<platform::Date> until;
    // The life counts from the end of the reading, so a slow reading does not use it up.
    if (!complete) until = platform::Clock::current().now().adding(incompleteLife);
    cache.store(identity, key, until);
    return identity;
}

std::optional<AppIdentity> AppIdentity::fromTokenAtOnce(const std::optional<platform::Bytes>& token) {
    return fromTokenAtOnce(token, Cache::shared(), ProgramFiles::shared());
}

// A token of the wrong length gives none here, not the empty identity. A hit may be an incomplete
// identity that the whole reading stored and that has not yet expired.
std::optional<AppIdentity> AppIdentity::fromTokenAtOnce(const std::optional<platform::Bytes>& token, Cache& cache,
                                                        ProgramFiles& files) {
    if (!token || token->size() != platform::AuditToken::length) return std::nullopt;
    const auto key = process(*token);
    if (auto hit = cache.lookup(key)) return hit;
    const auto [identity, complete] = processIdentity(*token, files, ProgramFiles::Reading::atOnce);
    // What is not complete here is the whole reading's to tell, and to remember.
    if (!complete) return std::nullopt;
    // Only complete identities get here, so no expiry is needed.
    cache.store(identity, key, std::nullopt);
    return identity;
}

std::optional<AppIdentity> AppIdentity::cached(const std::optional<platform::Bytes>& token) {
    return cached(token, Cache::shared());
}

std::optional<AppIdentity> AppIdentity::cached(const std::optional<platform::Bytes>& token, Cache& cache) {
    if (!token || token->size() != platform::AuditToken::length) return std::nullopt;
    return cache.lookup(process(*token));
}

AppIdentity AppIdentity::fromPath(const std::string& path) { return fromPath(path, ProgramFiles::shared()); }

// The user and process ids stay empty, so isForeignRoot is false for such an identity. If the file
// cannot be read, the path stays empty too.
AppIdentity AppIdentity::fromPath(const std::string& path, ProgramFiles& files) {
    AppIdentity identity;
    identity.readSignature(nullptr, std::nullopt, path, files);
    return identity;
}

bool AppIdentity::readSignature(const platform::Process* running, std::optional<uint32_t> version,
                                const std::optional<std::string>& filePath, ProgramFiles& files) {
    return readCode(*this, running, version, filePath, files, ProgramFiles::Reading::whole);
}

// Derived texts and flags ---------------------------------------------------------------

std::optional<std::string> AppIdentity::shown() const {
    // toldIdentifier comes last and is left out of key(), so an identity with nothing else has a
    // text to show but no key.
    return firstPresent({&bundle, &identifier, &path, &toldIdentifier});
}

std::optional<std::string> AppIdentity::key() const { return firstPresent({&bundle, &identifier, &path}); }

// The bundle is passed over, so a helper inside an application keeps its own name here while key()
// gives the application's.
std::optional<std::string> AppIdentity::program() const { return firstPresent({&identifier, &path}); }

bool AppIdentity::isOwn() const { return isOwn(ownTeam()); }

// Both teams must be present: two empty optionals compare equal, which would make unsigned
// programs count as own when the own team is unknown.
bool AppIdentity::isOwn(const std::optional<std::string>& own) const { return team && own && *team == *own; }

bool AppIdentity::isForeignRoot() const { return isForeignRoot(ownTeam()); }

bool AppIdentity::isForeignRoot(const std::optional<std::string>& own) const {
    // An unknown user id does not equal 0, so it never counts as root.
    return euid == 0u && !isApple && !isOwn(own);
}

bool AppIdentity::isAppleSigned() const { return isAppleSigned(ProgramFiles::shared()); }

bool AppIdentity::isAppleSigned(ProgramFiles& files) const {
    if (isApple) return true;
    if (!path) return false;
    return files.isSystemProgram(*path);
}

// The cheap tests come first, and the owners are asked only about a root process that is not the
// system's, and only when not sandboxed.
bool AppIdentity::holdsTunnel(bool sandboxed, TunnelOwners& owners) const {
    if (isTunnelProvider) return !isApple;
    if (euid != 0u || isApple) return false;
    return sandboxed || owners.owns(*this);
}

bool AppIdentity::holdsTunnelKnown(bool sandboxed) const {
    // These are the conditions under which holdsTunnel returns before asking the owners; the two
    // must change together.
    return isTunnelProvider || euid != 0u || isApple || sandboxed;
}

const std::optional<std::string>& AppIdentity::ownTeam() {
    // A failed reading is remembered as well: the team then stays empty until the process ends.
    static const std::optional<std::string> team = [] {
        auto self = platform::CodeIdentity::ofSelf();
        return self ? self->team : std::nullopt;
    }();
    return team;
}

const std::optional<std::string>& AppIdentity::ownAppBundle() {
    static const std::optional<std::string> bundle = []() -> std::optional<std::string> {
        const auto self = platform::CodeIdentity::ofSelf();
        return self ? InstalledApplication::bundleOf(*self) : std::nullopt;
    }();
    return bundle;
}

}  // namespace fenwarden
