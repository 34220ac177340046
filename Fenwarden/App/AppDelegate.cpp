/*
 * Takes the app from launch to a running status menu and passes later events on to Services and
 * ApplicationShell. A launch first gives way to an instance already running, or waits for the one
 * that relaunched it, and then continueLaunch() sets everything up in a fixed order. Files and
 * reopen requests can arrive at any stage, so `launched` and `menuAttached` decide whether they
 * are acted on, kept or dropped. Callbacks given to queues and services hold the delegate weakly
 * and do nothing once it is gone.
 */
#include "Fenwarden/App/AppDelegate.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "Fenwarden/Core/Languages.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace {

constexpr std::string_view setupDoneKey = "setupDone";
constexpr std::string_view settingsFileExtension = "fenwarden";

const platform::Logger& log() {
    static const platform::Logger logger("tech.tavrin.fenwarden", "app");
    return logger;
}

// Compares without regard to case and without the leading dot that extension() keeps:
// "Home.FENWARDEN" passes, "home.fenwarden.zip" does not.
bool isSettingsFile(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    if (extension.empty()) return false;
    extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return extension == settingsFileExtension;
}

// A stored process id: a whole number of 1 … 2³¹−1, else 0.
int32_t processID(const platform::DefaultsValue& value) {
    double number = 0;
    if (const auto* integer = value.getIf<int64_t>()) {
        number = double(*integer);
    } else if (const auto* real = value.getIf<double>()) {
        number = *real;
    } else {
        return 0;
    }
    // The range is tested first, since casting a double too large for int64_t is undefined, and it
    // is written as a negation so that NaN fails too. 4242.0 gives 4242; 12.5 and -1 give 0.
    if (!(number >= 1 && number <= double(std::numeric_limits<int32_t>::max())) || number != double(int64_t(number)))
        return 0;
    return int32_t(number);
}

}  // namespace

StatusImage statusImage(StatusMenu::Look look) {
    switch (look) {
    case StatusMenu::Look::on: return {"menu-on", false};
    case StatusMenu::Look::attention: return {"menu-attention", false};
    case StatusMenu::Look::paused: return {"menu-paused", false};
    case StatusMenu::Look::off: return {"menu-off", false};
    case StatusMenu::Look::failure: return {"menu-failure", false};
    case StatusMenu::Look::starting: return {"menu-on", true};
    }
    // Reached just for a value outside the enumeration; it then looks like starting.
    return {"menu-on", true};
}

AppDelegate::AppDelegate(Services& services, ApplicationShell& shell, platform::UserDefaults& defaults)
    : services(services), shell(shell), defaults(defaults) {}

// weak_from_this() works only on an object a shared_ptr owns. Without one, the callbacks made by
// weakly() would silently do nothing.
std::shared_ptr<AppDelegate> AppDelegate::make(Services& services, ApplicationShell& shell,
                                               platform::UserDefaults& defaults) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(services, shell, defaults));
}

std::function<void()> AppDelegate::weakly(std::function<void(AppDelegate&)> body) {
    return [weak = weak_from_this(), body = std::move(body)] {
        if (auto delegate = weak.lock()) body(*delegate);
    };
}

int32_t AppDelegate::takeRelaunchedFrom() {
    // The map is held in a local so that `stored` stays usable after the key is removed below.
    const auto persisted = defaults.persisted();
    const auto stored = persisted.find(languageKeys::relaunchedFrom);
    if (stored == persisted.end()) return 0;
    // Read once and forgotten, whether or not the launch goes on.
    defaults.remove(languageKeys::relaunchedFrom);
    return processID(stored->second);
}

void AppDelegate::applicationDidFinishLaunching() {
    const int32_t relaunchedFrom = takeRelaunchedFrom();
    if (refuseSecondInstance(relaunchedFrom)) return;
    if (relaunchedFrom > 0) {
        waitForPreviousInstance(relaunchedFrom, platform::Clock::current().uptime() + previousInstanceWait);
    } else {
        continueLaunch();
    }
}

bool AppDelegate::refuseSecondInstance(int32_t relaunchedFrom) {
    auto others = shell.otherInstances();
    // The instance that relaunched this one may still be quitting and must not count as a rival,
    // or a relaunch would end itself.
    std::erase(others, relaunchedFrom);
    if (others.empty()) return false;
    // A message without files is still worth sending: received() in the other instance treats it
    // as a request to reopen. This start ends even if the hand-over fails.
    InstanceMessage message;
    if (openedAtLaunch) message.files.push_back(openedAtLaunch->string());
    if (!shell.handOver(message)) log().error("The running instance did not take what this start was asked");
    shell.terminate();
    return true;
}

// Checks again through the main queue instead of blocking it. The deadline is a fixed uptime
// passed along unchanged, so repeated checks don't extend the wait; once it is reached the launch
// goes on even if the old process still runs.
void AppDelegate::waitForPreviousInstance(int32_t pid, double deadline) {
    if (!shell.processRuns(pid) || platform::Clock::current().uptime() >= deadline) {
        continueLaunch();
        return;
    }
    platform::DispatchQueue::main().asyncAfter(previousInstanceCheck, weakly([pid, deadline](AppDelegate& self) {
        self.waitForPreviousInstance(pid, deadline);
    }));
}

void AppDelegate::continueLaunch() {
    shell.listenForInstances([weak = weak_from_this()](const InstanceMessage& message) {
        if (auto self = weak.lock()) self->received(message);
    });
    shell.buildMainMenu();
    shell.applyStoredAppearance();
    shell.armDockPresence();
    shell.attachStatusMenu(*this);
    menuAttached = true;
    // Set before the services below start, so that changes they report while starting are not
    // missed.
    installCallbacks();
    services.startBridge();
    services.startUpdates();
    services.startFilter();
    platform::DispatchQueue::main().async(refreshLinksWeakly());
    scheduleLinkRefreshes();
    services.updateStateNotice();
    services.updateProblemNotices();
    services.bridgeStateChanged();
    services.loadLastImport();
    // From here openFiles() imports directly. A file that came earlier sits in `openedAtLaunch`
    // and is picked up next.
    launched = true;
    if (openedAtLaunch) {
        // The path is copied into the closure because the member is reset before the closure runs.
        platform::DispatchQueue::main().async(weakly([file = *openedAtLaunch](AppDelegate& self) {
            self.services.importSettings(file);
        }));
        openedAtLaunch.reset();
    }
    openFirstWindow();
}

std::function<void()> AppDelegate::refreshLinksWeakly() {
    return weakly([](AppDelegate& self) { self.services.refreshLinks(); });
}

void AppDelegate::installCallbacks() {
    services.setFilterOnChange(weakly([](AppDelegate& self) {
        self.services.updateStateNotice();
        self.services.updateProblemNotices();
        self.services.bridgeStateChanged();
    }));
    services.setBridgeOnStateChange(weakly([](AppDelegate& self) { self.updateStatusIcon(); }));
    services.setSettingsOnChange(weakly([](AppDelegate& self) { self.services.sendConfiguration(); }));
}

void AppDelegate::scheduleLinkRefreshes() {
    linkRefresh.emplace(platform::DispatchQueue::main(), [refresh = refreshLinksWeakly()] {
        platform::DispatchQueue::main().async(refresh);
    });
    linkRefresh->schedule(linkRefreshInterval, linkRefreshInterval, linkRefreshTolerance);
}

void AppDelegate::openFirstWindow() {
    // A stored page goes before the setup check. Its key is removed even when the name is unknown,
    // and the launch then falls through to the usual choice.
    const auto page = platform::defaults::readText(defaults.persisted(), languageKeys::reopenPage);
    if (page) {
        defaults.remove(languageKeys::reopenPage);
        if (const auto known = settingsPageFromString(*page)) {
            services.showSettings(*known);
            return;
        }
    }
    if (!platform::defaults::readBoolOrNumber(defaults.persisted(), setupDoneKey).value_or(false)) {
        services.showSetup();
        return;
    }
    // Without a tray there is no status item to reach the settings from.
    if (!shell.hasSystemTray()) services.showSettings(SettingsPage::filter);
}

// Takes the first settings file of the list and ignores the rest. Before the launch is done a
// later call replaces the file kept by an earlier one.
void AppDelegate::openFiles(const std::vector<std::filesystem::path>& files) {
    const auto file = std::find_if(files.begin(), files.end(), isSettingsFile);
    if (file == files.end()) return;
    if (launched) {
        services.importSettings(*file);
    } else {
        openedAtLaunch = *file;
    }
}

void AppDelegate::applicationShouldHandleReopen() {
    if (menuAttached) services.showSettings(SettingsPage::general);
}

void AppDelegate::received(const InstanceMessage& message) {
    if (message.files.empty()) {
        applicationShouldHandleReopen();
        return;
    }
    std::vector<std::filesystem::path> files(message.files.begin(), message.files.end());
    openFiles(files);
}

void AppDelegate::menuNeedsUpdate() { services.buildMenu(services.menuState()); }

void AppDelegate::menuWillOpen() { services.menuOpened(); }

void AppDelegate::menuDidClose() { services.menuClosed(); }

// A stale menu is not rebuilt while an item with a submenu is highlighted; the refresh comes with
// the next highlight that has none.
void AppDelegate::menuWillHighlightItem(bool hasSubmenu) {
    services.setHoldsSubmenu(hasSubmenu);
    if (!hasSubmenu && services.menuStale()) services.refreshOpenMenu();
}

void AppDelegate::updateStatusIcon() {
    const StatusMenu::State state = services.menuState();
    // Only the look and the title show: a new detail leaves the item alone.
    const StatusIcon icon{state.look, state.title};
    // With look and title unchanged the shell is not called, however often the bridge reports a
    // state.
    if (shownIcon == icon) return;
    shownIcon = icon;
    const StatusImage image = statusImage(state.look);
    shell.showStatusImage(image.name, image.dimmed, state.title);
}

}  // namespace fenwarden
