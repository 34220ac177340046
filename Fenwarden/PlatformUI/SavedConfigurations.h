#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include <sys/types.h>
#include <string>

#include "Fenwarden/PlatformUI/ServiceManager.h"
#include "FilterExtension/Records/SavedConfiguration.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Observation/Signal.h"
#include "Platform/Observation/Subscription.h"

namespace platform {
class FolderWatch;
}

namespace fenwarden {

// The machine's saved filter and DNS-proxy configurations, as the
// application sees and changes them. Every completion and change notice runs
// on the main queue. Main thread only.
class SavedConfigurations {
public:
    enum class Kind { filter, dnsProxy };
    using LoadCompletion = std::function<void(LoadedConfiguration)>;

    virtual ~SavedConfigurations() = default;

    virtual void load(Kind kind, LoadCompletion completion) = 0;
    // Saves our provider's configuration, enabled; an existing filter
    // configuration keeps its provider and description.
    virtual void enable(Kind kind, ServiceManager::Completion completion) = 0;
    virtual void remove(Kind kind, ServiceManager::Completion completion) = 0;
    // Runs `changed` after each change of the saved configuration of `kind`,
    // ours too.
    virtual platform::Subscription observeChanges(Kind kind, std::function<void()> changed) = 0;
};

// The configuration files in the configuration folder, read directly and
// changed only through the privileged one-shot unit
// "fenwarden-configure@<verb>.service", which runs
// `fenwarden-filter --configure <verb>` as root.
class SystemSavedConfigurations final : public SavedConfigurations,
                                        public std::enable_shared_from_this<SystemSavedConfigurations> {
public:
    // Answers and change notices run on `queue`.
    static std::shared_ptr<SystemSavedConfigurations> make(
        std::filesystem::path folder, ServiceManager& services,
        platform::DispatchQueue queue = platform::DispatchQueue::main());
    ~SystemSavedConfigurations() override;

    void load(Kind kind, LoadCompletion completion) override;
    void enable(Kind kind, ServiceManager::Completion completion) override;
    void remove(Kind kind, ServiceManager::Completion completion) override;
    platform::Subscription observeChanges(Kind kind, std::function<void()> changed) override;

    // The unit that runs the verb, e.g. "fenwarden-configure@dns-proxy-remove.service".
    static std::string configureUnit(Kind kind, bool enable);

private:
    SystemSavedConfigurations(std::filesystem::path folder, ServiceManager& services, platform::DispatchQueue queue);
    std::filesystem::path file(Kind kind) const;
    void watchFolder();
    void folderAppeared();
    // Tells the observers of each file that changed since last seen.
    void folderChanged();

    // What identifies one state of a file: its inode, size and change time;
    // all zero while it does not exist.
    struct FileStamp {
        ino_t inode = 0;
        off_t size = 0;
        int64_t changed = 0;
        bool operator==(const FileStamp&) const = default;
    };
    FileStamp stamp(Kind kind) const;

    const std::filesystem::path folder;
    ServiceManager& services;
    const platform::DispatchQueue queue;
    std::map<Kind, platform::Signal<>> changes;
    std::map<Kind, FileStamp> seen;
    std::shared_ptr<platform::FolderWatch> watch;
    // Watches the parent until the configuration folder exists.
    std::shared_ptr<platform::FolderWatch> parentWatch;
};

}  // namespace fenwarden
