#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Platform/Data/Bytes.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Storage/Files.h"

namespace fenwarden {

// The one folder of the filter's files, the writer every subsystem uses for
// its files there, and the holding aside of those files while the program is
// being removed. The filter state owns the shared instance and offers these
// members under its own name; nothing here needs a filter state.
//
// While files are held, `writeFile` into the folder (other than under a kept
// top-level name) lands in memory, and the next return puts the newest
// contents back. A hold ends by `returnFiles()` or by itself after
// `automaticReturnDelay`; if the removal goes through, the process ends with
// the contents still in memory and only the kept names remain on disk.
class StateFolder : public std::enable_shared_from_this<StateFolder> {
public:
    // The block log keeps a day file open and events in memory: a hold must
    // close the one before it takes the files, and a return must write the
    // other. A block log attaches itself when it is made; until then there is
    // nothing to close or write.
    struct BlockLogHooks {
        std::function<void()> closeFile;   // returns once the log closed its file
        std::function<void()> flushLater;  // returns at once
    };

    static constexpr double automaticReturnDelay = 600;

    // Without a folder every operation does nothing. A folder is made private
    // (0700) at once.
    static std::shared_ptr<StateFolder> make(std::optional<std::filesystem::path> folder, platform::Logger log);
    // The folder of the configured filter environment, logging to the core's
    // log; stops the process when the environment is not configured.
    static StateFolder& shared();

    const std::optional<std::filesystem::path>& folderURL() const { return folder; }

    // Writes the file whole and atomically, creating its folders, and answers
    // whether it was written; a write that a hold takes into memory counts as
    // written. Items named in `backupExcludedNames` are marked after each write.
    bool writeFile(platform::ByteSpan bytes, const std::filesystem::path& url);
    // As above, for contents handed on in pieces (platform::ContentsWriter).
    bool writeFile(const platform::ContentsWriter& contents, const std::filesystem::path& url);
    // The path below the folder, "/" between components; none outside it.
    std::optional<std::string> relativePath(const std::filesystem::path& url) const;

    // Takes every top-level item not named in `keeping` into memory and off
    // the disk. A hold in place is left as it is.
    void holdFiles(const std::set<std::string>& keeping);
    // Puts held files back on disk and ends the hold.
    void returnFiles();
    // Whether a hold is in place.
    bool filesHeld() const;
    // Runs `write` unless a hold is in place, as one step: a hold waits for
    // it and then takes what it wrote. Answers whether it ran. `write` must
    // not call back into the folder.
    bool unlessHeld(const std::function<void()>& write);
    void attachBlockLog(BlockLogHooks hooks);

    // Creates the folder and its parents, private to the owner (0700), and
    // makes an existing folder private; failures are ignored.
    static void makeFolder(const std::filesystem::path& url);
    static void keepOutOfBackups(const std::filesystem::path& url);
    static const std::set<std::string>& backupExcludedNames();

private:
    StateFolder(std::optional<std::filesystem::path> folder, platform::Logger log);

    using HeldFiles = std::map<std::string, platform::Bytes>;

    // Whether a hold takes a write of the file into memory instead of the disk.
    bool holdTakesLocked(const std::optional<std::string>& relative) const;
    // Answers whether the contents were complete; only those are kept.
    bool captureLocked(const platform::ContentsWriter& contents, const std::string& relative);
    HeldFiles takeItemsLocked(const std::set<std::string>& keeping) const;
    void returnAfterHold(uint64_t hold);
    BlockLogHooks blockLogHooks() const;
    static std::string topLevelName(const std::string& relative);

    const std::optional<std::filesystem::path> folder;
    const platform::Logger log;
    // Held while a hold reads and removes the files, and while a writer checks
    // for a hold and writes, so writers wait and are then captured.
    mutable std::mutex heldFilesLock;
    std::optional<HeldFiles> heldFiles;  // none: no removal pending
    std::set<std::string> keptNames;
    uint64_t holdCount = 0;
    BlockLogHooks blockLog;
};

}  // namespace fenwarden
