/*
 * Writes state files and, for a removal, can move them from disk into memory and back. Normally
 * writeFile goes to disk. After holdFiles has read and deleted the files, writes below the folder
 * land in the heldFiles map, except those under kept names, until returnFiles, called directly or
 * by the timer, writes the map back. A hold is in force exactly while heldFiles has a value, which
 * is read and changed only under heldFilesLock. Methods ending in Locked expect their caller to
 * have that lock; the block log's hooks are called without it.
 */
#include "FenwardenFilter/FilterBase/StateFolder.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>
#include <vector>

#include "FenwardenFilter/FilterBase/FilterEnvironment.h"
#include "FenwardenFilter/FilterBase/FilterLog.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Storage/Files.h"

namespace fenwarden {
namespace fs = std::filesystem;

namespace {

constexpr mode_t privateFolderMode = 0700;

// Held folders are kept in the map as their relative path with a trailing "/"
// and no bytes, so a return recreates empty folders too (the block log cannot
// write into a log folder that vanished).
bool isFolderEntry(const std::string& relative) { return !relative.empty() && relative.back() == '/'; }

std::string withoutTrailingSeparator(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Reads every file below `top` into `held` under "<name>/<path below>";
// answers false when any listing or read failed.
bool readFolderTree(const fs::path& top, const std::string& name, std::map<std::string, platform::Bytes>& held) {
    held[name + "/"] = {};
    std::error_code error;
    fs::recursive_directory_iterator walk(top, error);
    if (error) return false;
    bool complete = true;
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (error) return false;
        // With top "/a/state/log" and name "log", the file "/a/state/log/x.jsonl" gets the key
        // "log/x.jsonl", which returnFiles can append to the state folder.
        const std::string relative = name + "/" + walk->path().lexically_relative(top).generic_string();
        std::error_code ignored;
        // A link to a folder is handled like a file, as the walk does not descend into it. If
        // readFile gets nothing from it, the whole tree counts as incomplete and stays on disk.
        if (walk->is_directory(ignored) && !walk->is_symlink(ignored)) {
            held[relative + "/"] = {};
            continue;
        }
        auto bytes = platform::readFile(walk->path());
        if (!bytes) {
            complete = false;
            continue;
        }
        held[relative] = std::move(*bytes);
    }
    // A failed increment makes the walk equal to the end iterator and so ends the loop, which is
    // why the error is checked again here.
    return complete && !error;
}

}  // namespace

// Ownership by a shared_ptr is required: the timer in holdFiles uses weak_from_this, which yields
// nothing for an object without such an owner.
std::shared_ptr<StateFolder> StateFolder::make(std::optional<fs::path> folder, platform::Logger log) {
    return std::shared_ptr<StateFolder>(new StateFolder(std::move(folder), std::move(log)));
}

StateFolder::StateFolder(std::optional<fs::path> folder, platform::Logger log)
    : folder(std::move(folder)), log(std::move(log)) {
    // The parameter hides the member and has already been moved from, so the member is reached
    // through this.
    if (this->folder) makeFolder(*this->folder);
}

StateFolder& StateFolder::shared() {
    // Never freed: files are written until the process ends. The static holds
    // the owner itself, so a leak check sees the instance reachable.
    static const auto* const instance =
        new std::shared_ptr<StateFolder>(make(FilterEnvironment::current().folder, FilterLog::main()));
    return **instance;
}

const std::set<std::string>& StateFolder::backupExcludedNames() {
    // Never freed: a save on a worker may still read it while the process exits.
    static const auto* const names =
        new std::set<std::string>{"log", "traffic", "looked-up-names.json", "lineage.json", "site-watch.json"};
    return *names;
}

void StateFolder::makeFolder(const fs::path& url) { platform::makeFolder(url, privateFolderMode); }

void StateFolder::keepOutOfBackups(const fs::path& url) { platform::excludeFromBackup(url); }

// The slash added to the base keeps siblings out: for the folder "/a/state", "/a/state/log/x"
// gives "log/x", while "/a/state2/x" gives nothing. The folder itself gives nothing either. Both
// paths are compared as text after normalising, without resolving links.
std::optional<std::string> StateFolder::relativePath(const fs::path& url) const {
    if (!folder) return std::nullopt;
    const std::string base = withoutTrailingSeparator(folder->lexically_normal().generic_string()) + "/";
    const std::string path = url.lexically_normal().generic_string();
    if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0) return std::nullopt;
    return path.substr(base.size());
}

std::string StateFolder::topLevelName(const std::string& relative) { return relative.substr(0, relative.find('/')); }

// Kept names stay on disk during a hold, so writes to them, or to paths outside the folder, still
// go there.
bool StateFolder::holdTakesLocked(const std::optional<std::string>& relative) const {
    return heldFiles && relative && !keptNames.contains(topLevelName(*relative));
}

bool StateFolder::captureLocked(const platform::ContentsWriter& contents, const std::string& relative) {
    platform::Bytes captured;
    const bool complete = contents([&captured](platform::ByteSpan piece) {
        captured.insert(captured.end(), piece.begin(), piece.end());
        return true;
    });
    // Only a complete capture is stored, so a writer that fails halfway leaves the earlier held
    // bytes of that file untouched.
    if (complete) (*heldFiles)[relative] = std::move(captured);
    return complete;
}

bool StateFolder::writeFile(platform::ByteSpan bytes, const fs::path& url) {
    return writeFile([bytes](const platform::ByteSink& take) { return take(bytes); }, url);
}

// The check and the write are one step under the lock: a write that found no
// hold cannot land after a hold took the files.
bool StateFolder::writeFile(const platform::ContentsWriter& contents, const fs::path& url) {
    const auto relative = relativePath(url);
    std::lock_guard guard(heldFilesLock);
    if (holdTakesLocked(relative)) return captureLocked(contents, *relative);
    std::error_code ignored;
    if (folder && !fs::exists(*folder, ignored)) makeFolder(*folder);
    fs::create_directories(url.parent_path(), ignored);
    const bool written = platform::writeFileAtomically(url, contents);
    if (relative) {
        // The exclusion is set on the top-level item: writing "log/x.jsonl" marks the whole "log"
        // folder.
        const std::string top = topLevelName(*relative);
        if (backupExcludedNames().contains(top)) keepOutOfBackups(*folder / top);
    }
    return written;
}

bool StateFolder::filesHeld() const {
    std::lock_guard guard(heldFilesLock);
    return heldFiles.has_value();
}

bool StateFolder::unlessHeld(const std::function<void()>& write) {
    std::lock_guard guard(heldFilesLock);
    if (heldFiles) return false;
    write();
    return true;
}

void StateFolder::attachBlockLog(BlockLogHooks hooks) {
    std::lock_guard guard(heldFilesLock);
    blockLog = std::move(hooks);
}

// Returns a copy, so that holdFiles and returnFiles can call a hook after the lock is released.
StateFolder::BlockLogHooks StateFolder::blockLogHooks() const {
    std::lock_guard guard(heldFilesLock);
    return blockLog;
}

StateFolder::HeldFiles StateFolder::takeItemsLocked(const std::set<std::string>& keeping) const {
    HeldFiles held;
    std::error_code error;
    // The listing is finished before anything is removed, so the iterator never walks a folder
    // that is being changed.
    std::vector<fs::directory_entry> items;
    for (fs::directory_iterator list(*folder, error); !error && list != fs::directory_iterator();
         list.increment(error)) {
        items.push_back(*list);
    }
    for (const auto& item : items) {
        const std::string name = item.path().filename().string();
        if (keeping.contains(name)) continue;
        std::error_code ignored;
        if (item.is_directory(ignored) && !item.is_symlink(ignored)) {
            // A folder leaves the disk only when all of it is safe in memory.
            if (readFolderTree(item.path(), name, held)) fs::remove_all(item.path(), ignored);
            continue;
        }
        auto bytes = platform::readFile(item.path());
        // A file that cannot be read is left on disk, because removing it would lose its contents.
        if (!bytes) continue;
        held[name] = std::move(*bytes);
        fs::remove(item.path(), ignored);
    }
    return held;
}

void StateFolder::holdFiles(const std::set<std::string>& keeping) {
    if (!folder) return;
    if (auto closeFile = blockLogHooks().closeFile) closeFile();
    uint64_t hold = 0;
    {
        std::lock_guard guard(heldFilesLock);
        // A second hold during the first changes nothing: the first one's kept names and timer
        // stay in force.
        if (heldFiles) return;
        heldFiles = takeItemsLocked(keeping);
        keptNames = keeping;
        hold = ++holdCount;
    }
    log.log("removal: files held");
    platform::DispatchQueue::global().asyncAfter(automaticReturnDelay, [weak = weak_from_this(), hold] {
        if (auto self = weak.lock()) self->returnAfterHold(hold);
    });
}

// Compares the hold's number with the latest one. If hold 1 was returned and hold 2 made since,
// the timer of hold 1 finds holdCount at 2 and leaves the files held.
void StateFolder::returnAfterHold(uint64_t hold) {
    bool sameHold = false;
    {
        std::lock_guard guard(heldFilesLock);
        sameHold = heldFiles && holdCount == hold;
    }
    // A hold made after an earlier return has its own timer.
    if (sameHold) returnFiles();
}

void StateFolder::returnFiles() {
    if (!folder) return;
    std::optional<HeldFiles> held;
    {
        std::lock_guard guard(heldFilesLock);
        // Taking the map out under the lock ends the hold and lets just one caller write it back,
        // even if the timer and a direct call arrive together.
        held = std::exchange(heldFiles, std::nullopt);
    }
    if (!held) return;
    makeFolder(*folder);
    // The map is sorted, so "log/" comes before "log/x.jsonl". Each held folder is therefore made
    // with its private mode before create_directories could make it with the default one.
    for (const auto& [relative, bytes] : *held) {
        const fs::path target = *folder / relative;
        std::error_code ignored;
        if (isFolderEntry(relative)) {
            makeFolder(target);
            continue;
        }
        fs::create_directories(target.parent_path(), ignored);
        platform::writeFileAtomically(target, bytes);
    }
    if (auto flushLater = blockLogHooks().flushLater) flushLater();
    log.log("removal refused: files back");
}

}  // namespace fenwarden
