// The bridge's side of the settings file: the export, the reading of a chosen
// or opened file into a pending import, the import in the way the preview
// chose, the state saved before it and "Restore Previous", which brings that
// state back. Settings change only through their owners: the store, the
// model's fields and, for the answers about programs, the daemon.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "Fenwarden/Bridge/BeforeImport.h"
#include "Fenwarden/Bridge/BridgeActionSupport.h"
#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/ControlClient/FilterXPCProxy.h"
#include "Fenwarden/ControlClient/ReplyDecoders.h"
#include "Fenwarden/Core/AppAppearance.h"
#include "Fenwarden/Core/Languages.h"
#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/PlatformUI/AppearanceStyle.h"
#include "Fenwarden/PlatformUI/FilePanels.h"
#include "Fenwarden/Settings/AddressImport.h"
#include "Fenwarden/Settings/FileWrites.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Fenwarden/Setup/SetupSteps.h"
#include "Platform/Storage/FileDescriptor.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/Paths.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace {

namespace fs = std::filesystem;
using Way = BackupPlan::Way;
using State = SecureConnectionApp::State;

// Read through persisted() in importSettings to choose between offering an opened file at once and
// holding it for the setup; a missing value counts as not done.
constexpr std::string_view setupDoneKey = "setupDone";
// The state saved before an import holds the user's lists and subscriptions, so its folder and
// file are open to their owner alone.
constexpr mode_t privateFolder = 0700;
constexpr mode_t privateFile = 0600;

// The message is given as a key and looked up here, while the informative text must arrive already
// localized, because it may be an error text from writeFailure.
Alert failureAlert(std::string_view messageKey, std::string informativeText) {
    Alert alert;
    alert.message = platform::localized(messageKey);
    alert.informativeText = std::move(informativeText);
    alert.buttons = {{.title = platform::localized("OK"), .isDefault = true}};
    return alert;
}

// None stands for a file whose bytes could not be had; it gets the same text as a damaged one.
// Only `newer` gets the advice to update.
Alert openFailureAlert(std::optional<SettingsBackup::Failure> failure) {
    return failureAlert("Couldn't open the settings file",
                        platform::localized(failure == SettingsBackup::Failure::newer
                                                ? "The file was made by a later version of Fenwarden. Update the program."
                                                : "The file isn't a Fenwarden settings file, or it is damaged."));
}

// The whole file, when it is a regular file of at most the settings file's
// size. Opened without blocking, so that a FIFO fails at once instead of
// waiting for a writer.
std::optional<platform::Bytes> settingsFileBytes(const fs::path& at) {
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOCTTY keeps a
    // terminal device from becoming the controlling terminal.
    platform::FileDescriptor file(::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) return std::nullopt;
    struct stat status {};
    // Asks the open descriptor, not the path, so the checks and the read concern the same file
    // even when the path is replaced in between. Folders and devices are refused here, and so is a
    // FIFO, whose non-blocking open succeeds.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    if (uint64_t(status.st_size) > SettingsBackup::largestFile) return std::nullopt;
    // One byte beyond the limit shows a file that grew meanwhile.
    auto read = AddressImport::readBounded(file.get(), SettingsBackup::largestFile + 1);
    auto* bytes = std::get_if<platform::Bytes>(&read);
    // With a limit of N bytes, up to N + 1 are asked for: N are accepted, while N + 1 mean the
    // file grew after fstat and it is refused.
    if (!bytes || bytes->size() > SettingsBackup::largestFile) return std::nullopt;
    return std::move(*bytes);
}

// Looks at the lists, denied programs and subscriptions alone; the list mode, sites and
// preferences don't count. For a fresh device applyImport replaces whatever way was chosen, as
// there are no entries to merge with.
bool fresh(const FilterSettings::Snapshot& current) {
    return current.ownList.empty() && current.blockList.empty() && current.closedList.empty() &&
           current.deniedApps.empty() && current.links.empty();
}

std::set<std::string> linkURLs(const std::vector<ListLink>& links) {
    std::set<std::string> urls;
    for (const auto& link : links) urls.insert(link.url);
    return urls;
}

// The file carries no download state: a subscription this device had keeps
// what it downloaded.
void keepDownloadState(std::vector<ListLink>& planned, const std::vector<ListLink>& current) {
    // The map points into `current`, which must stay unchanged until the loop ends. Of two links
    // with the same URL the first one counts.
    std::map<std::string, const ListLink*> byURL;
    for (const auto& link : current) byURL.emplace(link.url, &link);
    for (auto& link : planned) {
        const auto found = byURL.find(link.url);
        // A planned link that already has a download date keeps its own state, and a URL new to
        // this device has none to take over; applyImport has the latter downloaded through
        // fetchMissingLinks.
        if (link.updated || found == byURL.end()) continue;
        link.entries = found->second->entries;
        link.updated = found->second->updated;
        link.tried = found->second->tried;
        link.error = found->second->error;
        link.errorDetail = found->second->errorDetail;
    }
}

// The number comes from a file and may be anything: 0, 30, 60 and 300 pass, while 45 or -1 becomes
// 300.
int64_t coercedRefresh(int64_t seconds) {
    constexpr int64_t offered[] = {0, 30, 60, 300};
    return std::find(std::begin(offered), std::end(offered), seconds) != std::end(offered) ? seconds : 300;
}

std::string coercedEcho(const std::string& echo) {
    return echo == "auto" || echo == "amazon" || echo == "dyn" ? echo : "auto";
}

// Downloads one subscription at a time, each started when the one before
// has ended.
void fetchInTurn(std::weak_ptr<AppBridge> weak, std::vector<std::string> urls) {
    // The chain holds the bridge weakly between downloads, so it ends quietly when the bridge is
    // gone.
    auto bridge = weak.lock();
    if (!bridge || urls.empty()) return;
    const auto url = urls.front();
    urls.erase(urls.begin());
    // The completion carries the URLs still to do: for a, b, c it downloads a, then calls this
    // function again with b, c, until the list is empty.
    bridge->settings.refreshLink(url, [weak, urls = std::move(urls)] { fetchInTurn(weak, urls); });
}

}  // namespace

// None when there is no data folder. An import then still runs, but nothing is saved before it, so
// undoImport ends in failUndo.
std::optional<fs::path> AppBridge::beforeImportURL() {
    const auto folder = platform::Paths::shared().applicationSupportFolder();
    if (folder.empty()) return std::nullopt;
    return folder / "Backup" / "before-import.json";
}

// A missing proxy, a failed call and a reply that doesn't decode all end in `then` with none, so
// callers go on without the daemon. None means "not known", though callers here turn it into an
// empty list. Nothing runs if the bridge has gone by the time the answer comes.
void AppBridge::askSecureConnectionApps(std::function<void(AppBridge&, const ReportedApps&)> then) {
    auto answer = weakly([then = std::move(then)](AppBridge& bridge, const ReportedApps& apps) { then(bridge, apps); });
    auto remote = filter.proxy([answer] { answer(ReportedApps()); });
    if (!remote) return answer(ReportedApps());
    remote->secureConnectionAppsWithReply([answer](const platform::Bytes& data) {
        decodeSecureConnectionAppsReply(data, [answer](ReportedApps apps) { answer(apps); });
    });
}

void AppBridge::exportSettings() {
    askSecureConnectionApps([](AppBridge& bridge, const ReportedApps& apps) { bridge.writeSettingsFile(apps); });
}

void AppBridge::writeSettingsFile(const ReportedApps& apps) {
    // The same moment dates the content and the file name. The settings are collected before the
    // panel opens, so changes made while it is open are not in the file.
    const auto now = platform::Clock::current().now();
    const auto backup = SettingsBackup::current(model, apps.value_or(std::vector<SecureConnectionApp>{}), settings,
                                                now, collaborators.defaults);
    collaborators.app.bringToFront();
    const auto file =
        panels().saveSettings(SettingsBackup::fileName(now, collaborators.calendar),
                              platform::localized("The file contains your lists, links to subscriptions and settings."));
    if (!file) return;
    // Checked before writing, so a backup beyond the limit that settingsFileBytes enforces never
    // replaces the chosen file.
    const auto bytes = backup.encodedWithinLimit();
    if (!bytes) {
        presentAlert(failureAlert("Couldn't save the settings",
                                  platform::localized("The lists are too long to be read back from one settings file.")),
                     nullptr);
        return;
    }
    // A value here is the error's text; success has none and shows nothing.
    if (const auto failure = writeFailure(*file, platform::asBytes(*bytes))) {
        presentAlert(failureAlert("Couldn't save the settings", *failure), nullptr);
    }
}

void AppBridge::chooseSettingsFile(bool inSetup) {
    collaborators.app.bringToFront();
    const auto file = panels().openSettings(platform::localized("Import Settings"));
    if (file) readSettingsFile(*file, inSetup);
}

// Each failure shows its alert here, so callers simply return on none. Only the file's name,
// without its folder, goes into the result.
std::optional<AppBridge::PendingFile> AppBridge::readSettings(const fs::path& at) {
    const auto bytes = settingsFileBytes(at);
    if (!bytes) {
        presentAlert(openFailureAlert(std::nullopt), nullptr);
        return std::nullopt;
    }
    auto read = SettingsBackup::read(platform::asText(*bytes));
    if (const auto* failure = std::get_if<SettingsBackup::Failure>(&read)) {
        presentAlert(openFailureAlert(*failure), nullptr);
        return std::nullopt;
    }
    auto& reading = std::get<SettingsBackup::Reading>(read);
    return PendingFile{at.filename().string(), std::move(reading.backup), std::move(reading.unknown)};
}

// The file is read before the daemon is asked, so an unreadable one is reported without waiting
// for a reply.
void AppBridge::readSettingsFile(const fs::path& at, bool inSetup) {
    auto file = readSettings(at);
    if (!file) return;
    askSecureConnectionApps([file = std::move(*file), inSetup](AppBridge& bridge, const ReportedApps& apps) {
        bridge.offerImport(file, apps, inSetup);
    });
}

void AppBridge::importSettings(const fs::path& from) {
    auto file = readSettings(from);
    if (!file) return;
    // After the setup the offer can be made right away. The window is opened first because
    // offerImport only fills the model and shows no window itself.
    if (platform::defaults::readBoolOrNumber(persisted(), setupDoneKey).value_or(false)) {
        showSettings(SettingsPage::general);
        askSecureConnectionApps([file = std::move(*file)](AppBridge& bridge, const ReportedApps& apps) {
            bridge.offerImport(file, apps, false);
        });
        return;
    }
    // One file waits at a time: opening another before the setup reaches its mode page replaces
    // it.
    pendingSettingsFile = std::move(*file);
    showSetup();
    // Offers the file at once when the saved step has already reached the mode page; otherwise the
    // file stays pending until this is called again.
    resumePendingImport();
}

void AppBridge::resumePendingImport() {
    if (!pendingSettingsFile) return;
    const auto modeStep = SetupSteps::step(SetupPage::mode).value_or(3);
    // With the mode page at step 3, a saved step of 2 leaves the file waiting and 3 lets it
    // through.
    if (SetupSteps::savedStep(persisted()) < modeStep) return;
    auto file = std::move(*pendingSettingsFile);
    // A moved-from optional still counts as filled. Emptying it before the daemon is asked makes a
    // second call return early, so the file is offered once.
    pendingSettingsFile.reset();
    askSecureConnectionApps([file = std::move(file)](AppBridge& bridge, const ReportedApps& apps) {
        bridge.offerImport(file, apps, true);
    });
}

void AppBridge::offerImport(PendingFile file, const ReportedApps& apps, bool inSetup) {
    // Must be set before `backupImport` is published: importLines and importWeakens build their
    // plan from it as soon as an import is pending.
    offeredBackup = std::move(file.backup);
    // The random id tells two offers of the same file apart. The daemon's answers and `fresh` are
    // fixed at this moment, whereas importPlan takes the settings anew on each call.
    model.backupImport = BackupImport{
        .id = platform::UUID::random(),
        .name = std::move(file.name),
        .created = offeredBackup.created,
        .made = offeredBackup.made,
        .unknown = std::move(file.unknown),
        .answers = apps.value_or(std::vector<SecureConnectionApp>{}),
        .fresh = fresh(settings.snapshot()),
        .inSetup = inSetup,
    };
}

SettingsBackup::Preferences AppBridge::currentPreferences() const {
    return SettingsBackup::Preferences::current(model, collaborators.defaults);
}

// The preview's lines, its warning and the applied import all come from this one calculation, so
// they agree as long as the settings stay the same. It changes nothing itself.
BackupPlan AppBridge::importPlan(const BackupImport& pending, Way way) {
    return BackupPlan(offeredBackup, pending.unknown, way, settings.snapshot(), model.sites.get(), pending.answers,
                      currentPreferences());
}

std::vector<std::string> AppBridge::importLines(Way way) {
    const auto& pending = model.backupImport.get();
    return pending ? importPlan(*pending, way).lines : std::vector<std::string>{};
}

bool AppBridge::importWeakens(Way way) {
    const auto& pending = model.backupImport.get();
    return pending && importPlan(*pending, way).weakens;
}

// `offeredBackup` keeps its content, but importLines, importWeakens and applyImport check
// `backupImport` first and so don't reach it.
void AppBridge::cancelPendingImport() { model.backupImport = std::nullopt; }

// A failure here doesn't stop the import; it only means that the import can't be undone.
void AppBridge::saveBeforeImport(const BeforeImport& state) {
    const auto url = beforeImportURL();
    if (!url) return;
    const auto write = [&] {
        if (!platform::makeFolder(url->parent_path(), privateFolder)) return false;
        const auto bytes = state.encoded();
        if (collaborators.writeBeforeImport) return collaborators.writeBeforeImport(*url, bytes);
        return platform::writeFileAtomically(*url, bytes, privateFile);
    };
    if (write()) return;
    // A file of an earlier import must not pass for this one's.
    if (collaborators.removeBeforeImport) {
        // The removal's result isn't checked. Should the old file survive, undoImport still
        // refuses it because its date differs from that of the last import.
        collaborators.removeBeforeImport(*url);
    } else {
        platform::removeFile(*url);
    }
}

// A state of none takes an answer back, which is how undoImport reverses the answers an import
// gave.
void AppBridge::sendAnswers(const std::vector<std::pair<std::string, std::optional<State>>>& answers) {
    for (const auto& [id, state] : answers) decideSecureConnectionApp(id, state);
}

void AppBridge::applyImport(Way chosen) {
    // A copy, not a reference: `inSetup` is still read after `backupImport` has been cleared
    // below.
    const auto pending = model.backupImport.get();
    if (!pending) return;
    auto plan = importPlan(*pending, pending->fresh ? Way::replace : chosen);
    // Taken before the first change; the saved state, the kept downloads and the search for added
    // subscriptions all compare against it.
    const auto current = settings.snapshot();
    BeforeImport state{
        // Whole seconds, as the file keeps it, so a restart shows the same date.
        .date = platform::Date{std::floor(platform::Clock::current().now().secondsSinceReference)},
        .settings = current,
        .externalIP = {model.sites.get(), model.refreshInterval.get(), model.echoService.get(), model.showAlerts.get()},
        .preferences = currentPreferences(),
    };
    // Only the ids are kept, since undoing sends none for each of them.
    for (const auto& answer : plan.answers) state.answersAdded.push_back(answer.id);
    std::vector<std::string> currentURLs;
    for (const auto& link : current.links) currentURLs.push_back(link.url);
    // Has to run while `currentURLs` still names the subscriptions in use, because the apply below
    // is told to keep files for a later undo.
    settings.removeStaleLinkFiles(currentURLs);
    // Written before any setting changes, so an import cut short can still be undone after a
    // restart, when loadLastImport finds the file.
    saveBeforeImport(state);
    const auto before = linkURLs(current.links);
    // Fills in the plan, so it must come before apply; later the downloads would already be
    // missing from the stored links.
    keepDownloadState(plan.settings.links, current.links);
    // Undo steps recorded against the old lists would not fit the imported ones.
    collaborators.undo.forgetAll();
    settings.apply(plan.settings, /*keepFiles=*/true);
    model.sites = plan.sites;
    // A plan without one of these parts leaves the device's present values for it alone.
    if (plan.externalIP) applyExternalIP(*plan.externalIP);
    if (plan.preferences) applyPreferences(*plan.preferences);
    std::vector<std::pair<std::string, std::optional<State>>> answers;
    for (const auto& answer : plan.answers) answers.emplace_back(answer.id, answer.state);
    sendAnswers(answers);
    std::set<std::string> added;
    // Read back from the store after apply. With a, b before and b, c now, c alone is added.
    for (const auto& url : linkURLs(settings.links.get())) {
        if (!before.contains(url)) added.insert(url);
    }
    fetchMissingLinks(added);
    model.backupImport = std::nullopt;
    // The same whole-second date as in the saved file, which undoImport compares to recognise the
    // file as this import's.
    model.lastImport = state.date;
    if (pending->inSetup) {
        // The mode is read after the import has been applied, so the imported one decides which
        // setup page comes next.
        model.setupJump = settings.listMode.get() == Policy::ListMode::allowlist
                              ? SetupSteps::step(SetupPage::connection).value_or(8)
                              : SetupSteps::step(SetupPage::launch).value_or(8);
    }
}

// Serves both the import and its undoing, so an interval or echo service that isn't offered is
// replaced in either case.
void AppBridge::applyExternalIP(const SettingsBackup::ExternalIP& externalIP) {
    assignChanged(model.sites, externalIP.sites);
    assignChanged(model.refreshInterval, coercedRefresh(externalIP.refresh));
    assignChanged(model.echoService, coercedEcho(externalIP.echo));
    assignChanged(model.showAlerts, externalIP.alerts);
}

void AppBridge::applyPreferences(const SettingsBackup::Preferences& preferences) {
    assignChanged(model.showNotifications, preferences.notifications);
    const auto& appearance = preferences.appearance;
    // An appearance other than these is skipped and the present one stays; the remaining
    // preferences are still applied.
    const bool known = appearance.empty() || appearance == "light" || appearance == "dark";
    if (known && appearance != toString(storedAppAppearance(persisted()))) {
        // Stored first, because applying takes the appearance from the store.
        collaborators.defaults.set(appearanceKey, appearance);
        if (collaborators.applyAppearance) {
            collaborators.applyAppearance();
        } else {
            applyStoredAppearance();
        }
    }
    assignChanged(model.checkForUpdates, preferences.checkUpdates);
    assignChanged(model.openAtLogin, preferences.openAtLogin);
    setChosenLanguage(preferences.language, collaborators.defaults);
}

// Downloads the added links and those without entries. With links a, b, c, entries for a and b,
// and b added, it fetches b and c. The set keeps a link that is both from being fetched twice.
void AppBridge::fetchMissingLinks(const std::set<std::string>& added) {
    auto missing = added;
    const auto& entries = settings.linkEntries.get();
    for (const auto& link : settings.links.get()) {
        if (!entries.contains(link.url)) missing.insert(link.url);
    }
    if (missing.empty()) return;
    fetchInTurn(weak_from_this(), std::vector<std::string>(missing.begin(), missing.end()));
}

void AppBridge::confirmUndoImport() {
    const auto last = model.lastImport.get();
    if (!last) return;
    presentAlert(confirmationAlert(platform::localized("Undo the settings import?"),
                                   localizedFormat("The lists, subscriptions and settings will return to what they "
                                                   "were before the import of %@. Changes made after it won't be kept.",
                                                   collaborators.calendar.text(*last, Calendar::Style::medium, Calendar::Style::shortened,
                                                                               interfaceLanguage(collaborators.defaults))),
                                   "Restore Previous", "Keep (import)"),
                 weakly([](AppBridge& bridge) { bridge.undoImport(); }));
}

// Called before anything was changed, which the alert's text relies on. Clearing `lastImport`
// makes confirmUndoImport do nothing until it is set again.
void AppBridge::failUndo() {
    model.lastImport = std::nullopt;
    presentAlert(failureAlert("Couldn't undo the import", platform::localized("The current settings haven't changed.")),
                 nullptr);
}

void AppBridge::undoImport() {
    // No folder, a file that can't be read within the limit and content that doesn't decode all
    // leave `state` empty and end in failUndo.
    const auto url = beforeImportURL();
    const auto bytes = url ? platform::readTextFile(*url, SettingsBackup::largestFile) : std::nullopt;
    const auto state = bytes ? BeforeImport::decoded(*bytes) : std::nullopt;
    // A file left from an earlier import, when the last one could not save
    // its own, would bring back a state older than the import shown.
    const auto last = model.lastImport.get();
    // Dates are compared in whole seconds: a file dated 400 is refused when the last import is
    // dated 1000, while 1000 and 1000.6 match.
    if (!state || !last || std::floor(state->date.secondsSinceReference) != std::floor(last->secondsSinceReference)) {
        return failUndo();
    }
    collaborators.undo.forgetAll();
    settings.apply(state->settings, /*keepFiles=*/false);
    // Nothing counts as added here, so only restored subscriptions without entries are downloaded.
    // It reads the links from the store and so must follow apply.
    fetchMissingLinks({});
    applyExternalIP(state->externalIP);
    applyPreferences(state->preferences);
    std::vector<std::pair<std::string, std::optional<State>>> takeBacks;
    for (const auto& id : state->answersAdded) takeBacks.emplace_back(id, std::nullopt);
    sendAnswers(takeBacks);
    // Removed last, so that the file is still there if the restoring is interrupted.
    if (collaborators.removeBeforeImport) {
        collaborators.removeBeforeImport(*url);
    } else {
        platform::removeFile(*url);
    }
    model.lastImport = std::nullopt;
}

// Without a readable file `lastImport` stays as it is; a file that reads but doesn't decode clears
// it.
void AppBridge::loadLastImport() {
    const auto url = beforeImportURL();
    const auto bytes = url ? platform::readTextFile(*url, SettingsBackup::largestFile) : std::nullopt;
    if (!bytes) return;
    const auto state = BeforeImport::decoded(*bytes);
    model.lastImport = state ? std::optional(state->date) : std::nullopt;
}

}  // namespace fenwarden
