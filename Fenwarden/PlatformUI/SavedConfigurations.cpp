/*
 * Reads the saved configuration files directly, hands changes to systemd units, and watches the
 * folder to tell observers about changes. The first observer records a stamp of each file and
 * starts the watch. If the folder cannot be watched yet, its parent is watched until it can.
 * Folder notices say nothing about which file changed, so new stamps are compared with the
 * recorded ones and only the kinds that differ are signalled.
 */
#include "Fenwarden/PlatformUI/SavedConfigurations.h"

#include <sys/stat.h>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/FileEvents/FolderWatch.h"

namespace fenwarden {

std::shared_ptr<SystemSavedConfigurations> SystemSavedConfigurations::make(std::filesystem::path folder,
                                                                           ServiceManager& services,
                                                                           platform::DispatchQueue queue) {
    // The constructor is private, which rules out `make_shared`; the object must be owned by a
    // `shared_ptr` for `weak_from_this()` to work in the watch handlers.
    return std::shared_ptr<SystemSavedConfigurations>(
        new SystemSavedConfigurations(std::move(folder), services, std::move(queue)));
}

SystemSavedConfigurations::SystemSavedConfigurations(std::filesystem::path folder, ServiceManager& services,
                                                     platform::DispatchQueue queue)
    : folder(std::move(folder)), services(services), queue(std::move(queue)) {}

SystemSavedConfigurations::~SystemSavedConfigurations() {
    if (watch) watch->cancel();
    if (parentWatch) parentWatch->cancel();
}

std::filesystem::path SystemSavedConfigurations::file(Kind kind) const {
    return folder / (kind == Kind::filter ? SavedConfiguration::filterFile : SavedConfiguration::dnsProxyFile);
}

std::string SystemSavedConfigurations::configureUnit(Kind kind, bool enable) {
    const std::string subject = kind == Kind::filter ? "filter" : "dns-proxy";
    // For example, `Kind::filter` with `enable` false gives
    // "fenwarden-configure@filter-remove.service".
    return "fenwarden-configure@" + subject + (enable ? "-enable" : "-remove") + ".service";
}

void SystemSavedConfigurations::load(Kind kind, LoadCompletion completion) {
    // A file of at most 64 KiB in a local folder: read here, answered on a
    // later turn like every other request.
    queue.async(
        [completion = std::move(completion), loaded = SavedConfiguration::load(file(kind))] { completion(loaded); });
}

void SystemSavedConfigurations::enable(Kind kind, ServiceManager::Completion completion) {
    services.startUnit(configureUnit(kind, true), std::move(completion));
}

void SystemSavedConfigurations::remove(Kind kind, ServiceManager::Completion completion) {
    services.startUnit(configureUnit(kind, false), std::move(completion));
}

platform::Subscription SystemSavedConfigurations::observeChanges(Kind kind, std::function<void()> changed) {
    if (!watch && !parentWatch) {
        // The stamps are the baseline: without them a file that already exists would differ from
        // the zero stamp and be announced as a change. If neither watch could be made, the next
        // observer tries again.
        for (const auto each : {Kind::filter, Kind::dnsProxy}) seen[each] = stamp(each);
        watchFolder();
    }
    return changes[kind].observe(std::move(changed));
}

SystemSavedConfigurations::FileStamp SystemSavedConfigurations::stamp(Kind kind) const {
    struct stat status {};
    // `lstat` describes a symbolic link itself, not its target. Any failure gives the zero stamp,
    // the same as a missing file.
    if (::lstat(file(kind).c_str(), &status) != 0) return {};
    // The change time is joined into nanoseconds: 2 s and 5 ns become 2000000005.
    return {status.st_ino, status.st_size, int64_t(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec};
}

void SystemSavedConfigurations::folderChanged() {
    for (const auto kind : {Kind::filter, Kind::dnsProxy}) {
        const auto now = stamp(kind);
        // The new stamp is stored before the signal goes out, so a handler that leads back here
        // does not announce the same change twice.
        if (std::exchange(seen[kind], now) != now) changes[kind].send();
    }
}

void SystemSavedConfigurations::watchFolder() {
    // Held weakly, because this object owns the watches and a strong reference in their handlers
    // could keep it alive through itself.
    auto announce = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->folderChanged();
    };
    watch = platform::FolderWatch::make(folder, queue, announce);
    // `folderAppeared` calls this again while the parent watch exists; that watch is then kept,
    // not replaced.
    if (watch || parentWatch) return;
    parentWatch =
        platform::FolderWatch::make(folder.parent_path(), queue, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->folderAppeared();
        });
}

void SystemSavedConfigurations::folderAppeared() {
    if (watch) return;
    watchFolder();
    // The parent also changes for other reasons, so its watch stays until the folder itself can be
    // watched.
    if (!watch) return;
    parentWatch->cancel();
    parentWatch.reset();
    // The first file may have come with the folder.
    folderChanged();
}

}  // namespace fenwarden
