/*
 * Keeps the content filter in step with a saved configuration file. Starting makes the folder if
 * needed, watches it and reviews the file; each folder change leads into the same review, which
 * compares what the file asks for with `isRunning` and enables or disables the host only where the
 * two differ. The state has no lock, so calls must stay on `queue`, where the watch reports too.
 */
#include "FilterExtension/Host/FilterSwitch.h"

#include <utility>

#include "FilterExtension/Host/SavedConfiguration.h"
#include "Platform/FileEvents/FolderWatch.h"
#include "Platform/Storage/Files.h"

namespace fenwarden {

namespace {
// Root writes the configurations; everyone may read them.
constexpr mode_t configurationFolderMode = 0755;
}  // namespace

std::shared_ptr<FilterSwitch> FilterSwitch::make(std::shared_ptr<platform::FlowHostControl> host,
                                                 platform::FlowHostControl::ProviderMaker makeProvider,
                                                 std::filesystem::path folder, platform::DispatchQueue queue,
                                                 platform::Logger log, Changed changed) {
    // The constructor is private, so `make_shared` cannot reach it. The object must be owned by a
    // `shared_ptr`, or `weak_from_this` in `start` would yield nothing.
    return std::shared_ptr<FilterSwitch>(new FilterSwitch(std::move(host), std::move(makeProvider), std::move(folder),
                                                          std::move(queue), std::move(log), std::move(changed)));
}

FilterSwitch::FilterSwitch(std::shared_ptr<platform::FlowHostControl> host,
                           platform::FlowHostControl::ProviderMaker makeProvider, std::filesystem::path folder,
                           platform::DispatchQueue queue, platform::Logger log, Changed changed)
    : host(std::move(host)),
      makeProvider(std::move(makeProvider)),
      folder(std::move(folder)),
      queue(std::move(queue)),
      log(std::move(log)),
      changed(std::move(changed)) {}

void FilterSwitch::start() {
    if (!std::filesystem::is_directory(folder)) platform::makeFolder(folder, configurationFolderMode);
    // Held weakly, since the switch owns the watch and a strong reference would keep both alive.
    // Watching begins before the first review, so a file saved between the two is not missed.
    watch = platform::FolderWatch::make(folder, queue, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->review();
    });
    // Not fatal: the review below still applies the file as it is now.
    if (!watch) log.error("filter configuration folder %{public}s cannot be watched", folder.native());
    review();
}

void FilterSwitch::stop(platform::NEProviderStopReason reason) {
    // The watch goes first, so that a folder change cannot turn the filter on again. Emptying the
    // member makes a second stop harmless.
    if (watch) std::exchange(watch, nullptr)->cancel();
    if (isRunning) turnOff(reason);
}

void FilterSwitch::review() {
    const auto path = folder / SavedConfiguration::filterFile;
    const auto saved = SavedConfiguration::read(path);
    // A missing or unreadable file counts as off.
    const bool wanted = saved && saved->enablesProvider();
    if (wanted && !isRunning) turnOn();
    if (!wanted && isRunning) {
        // A file that is gone was removed; one that is there but off, not ours
        // or unreadable was disabled.
        const bool removed = !std::filesystem::exists(path);
        turnOff(removed ? platform::NEProviderStopReason::configurationRemoved
                        : platform::NEProviderStopReason::configurationDisabled);
    }
}

void FilterSwitch::turnOn() {
    // Means "asked to run", not "started": the completion below only logs a failure and leaves
    // this true, so further reviews do not call `enable` again until the configuration has been
    // off.
    isRunning = true;
    log.log("filter configuration enabled: starting the filter");
    // The completion has its own copy of the logger, so it does not need the switch to be alive.
    host->enable(makeProvider, [log = log](std::optional<platform::NEFilterError> error) {
        if (error) {
            log.error("filter failed to start: %{public}s", error->localizedDescription);
        } else {
            log.log("filter running: its rules are in force");
        }
    });
    if (changed) changed(true);
}

void FilterSwitch::turnOff(platform::NEProviderStopReason reason) {
    isRunning = false;
    host->disable(reason);
    if (changed) changed(false);
}

}  // namespace fenwarden
