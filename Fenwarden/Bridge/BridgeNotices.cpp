// The bridge's notifications of the filter's state: the status notice and
// the problem notices through the notice board, the proposals of programs
// of the secure connection, the sites that opened directly at a listed
// site's address, the cleaning at start, and the program icons attached to
// notifications.

#include <algorithm>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPainter>

#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/Bridge/BridgeActionSupport.h"
#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/Core/AppNames.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/PlatformUI/ProgramIcon.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Platform/Data/UUID.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/Paths.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace {

// Each call of the board's show names one of these groups and passes all the notices that group
// should have now; an empty list means none.
constexpr const char* stateGroup = "state";
constexpr const char* problemsGroup = "problems";
// Kept at start: the outage watch decides about it.
constexpr const char* outageID = "outage";
// Part of the identifiers of delivered notifications, by which a later run recognises them at
// start.
constexpr std::string_view sharedPrefix = "shared-";
// The timer of expiring problems fires no sooner than this.
constexpr double shortestExpiry = 1;
// Shared sites told per status, and how many told sites are remembered.
constexpr size_t sharedPerStatus = 3;
constexpr size_t sharedRemembered = 500;
constexpr int attachmentSide = 128;

bool setupDone(const platform::DefaultsValue::Dictionary& stored) {
    return platform::defaults::readBoolOrNumber(stored, "setupDone").value_or(false);
}

platform::DefaultsValue::Array textArray(const std::vector<std::string>& texts) {
    return platform::DefaultsValue::Array(texts.begin(), texts.end());
}

// The icon drawn into a square PNG; none when it cannot be encoded.
std::optional<QByteArray> iconPNG(const QIcon& icon) {
    QImage image(attachmentSide, attachmentSide, QImage::Format_ARGB32_Premultiplied);
    // A new image has undefined pixels; without the fill they would show through the transparent
    // parts of the icon.
    image.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is saved, so the drawing is complete
        // by then.
        QPainter painter(&image);
        icon.paint(&painter, image.rect());
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return std::nullopt;
    return bytes;
}

}  // namespace

// The status notice and the problem notices.

void AppBridge::updateStateNotice() {
    // Uses the state without the problems, which have notices of their own.
    const auto plain = plainMenuState();
    // A dropped secure connection is told by the outage notice.
    if (plain.state.title == platform::localized("Secure connection dropped")) return;
    std::vector<MenuProblem::Notice> notices;
    // Before the setup is done, or without a fault, the list stays empty and is still shown, which
    // takes back an earlier notice. One fixed id serves every fault, so there is a single status
    // notice at a time.
    if (setupDone(persisted()) && plain.fault)
        notices.push_back({.id = stateGroup, .title = plain.state.title, .body = plain.state.detail.value_or("")});
    board().show(notices, stateGroup);
}

void AppBridge::updateProblemNotices() {
    // The old timer goes first on every path: the new status may have moved the deadline or have
    // none, and a timer left over would refresh for nothing.
    if (expiry) expiry->cancel();
    expiry.reset();
    const auto& status = filter.status.get();
    if (!status) {
        // Until the first status of a filter that answers, the notices of the
        // last one stay.
        const auto setup = filter.setup.get().kind;
        const bool waiting =
            setup == FilterController::Setup::Kind::ready || setup == FilterController::Setup::Kind::installing;
        // A filter that is neither ready nor installing, or that does not answer, cannot confirm
        // its old problems, so their notices are cleared.
        if (!waiting || filter.unresponsive.get()) board().show({}, problemsGroup);
        return;
    }
    std::vector<MenuProblem::Notice> notices;
    std::optional<platform::Date> earliest;
    for (const auto& problem : menuProblems(*status)) {
        if (problem.notice) notices.push_back(*problem.notice);
        // The deadline counts for problems without a notice as well, because the timer refreshes
        // the state along with the notices.
        if (problem.expires && (!earliest || *problem.expires < *earliest)) earliest = problem.expires;
    }
    board().show(notices, problemsGroup);
    if (earliest) armExpiry(*earliest);
}

void AppBridge::armExpiry(platform::Date at) {
    // A deadline 90 seconds ahead waits 90 seconds; one already passed by 20 waits 1 and not a
    // negative time. The minimum also prevents a rapid loop when a status keeps reporting a passed
    // deadline.
    const double delay = std::max(shortestExpiry, at.secondsSinceReference - platform::now().secondsSinceReference);
    const platform::DispatchWorkItem fire(weakly([](AppBridge& bridge) {
        // Cleared before the refresh, which may arm the next timer; clearing it afterwards would
        // lose that one.
        bridge.expiry.reset();
        bridge.refreshNoticesAndState();
    }));
    // The stored item is the one that is scheduled, so cancelling it in updateProblemNotices stops
    // this very timer.
    expiry = fire;
    platform::DispatchQueue::main().asyncAfter(delay, fire);
}

// Programs of the secure connection.

void AppBridge::noteProposedPrograms(const FilterStatus& status) {
    // For the comparison a missing list counts as empty; the programs are read again only when the
    // list has changed.
    const auto list = status.proposedApps.value_or(std::vector<std::string>{});
    if (proposed != list) {
        proposed = list;
        refreshSecureConnectionApps();
    }
    // Here a missing list is not an empty one: a status that says nothing of proposals must not
    // make every told program look gone.
    if (status.proposedApps && !status.yieldedToTamsel.value_or(false)) forgetGonePrograms(status);
    const auto asking = askingProgram(status);
    if (!asking) return;
    // Until the setup is done only a program that is connecting is told.
    if (!asking->connecting && !setupDone(persisted())) return;
    // The stored set covers programs told before, `telling` those whose request has not been
    // answered yet. Without the second, each status arriving in between would post the same notice
    // again.
    if (loadProposalsTold().contains(asking->program) || telling.contains(asking->program)) return;
    tellProposedProgram(asking->program);
}

// Forgets the told programs that are no longer proposed or connecting and withdraws their notices,
// so one that returns is told anew. With {a, b} told and {b, c} current, a is withdrawn and b
// kept. The caller must have checked that `proposedApps` has a value.
void AppBridge::forgetGonePrograms(const FilterStatus& status) {
    std::set<std::string> current(status.proposedApps->begin(), status.proposedApps->end());
    if (status.connectingApps) current.insert(status.connectingApps->begin(), status.connectingApps->end());
    std::set<std::string> kept;
    std::vector<std::string> gone;
    for (const auto& program : loadProposalsTold()) {
        if (current.contains(program))
            kept.insert(program);
        else
            gone.push_back(std::string(programNoticePrefix) + program);
    }
    if (gone.empty()) return;
    storeProposalsTold(kept);
    withdrawNotices(gone);
}

void AppBridge::tellProposedProgram(const std::string& program) {
    // Left before anything is marked, so the program can still be told once notifications are
    // turned on.
    if (!model.showNotifications.get()) return;
    telling.insert(program);
    NotificationRequest request{
        .identifier = std::string(programNoticePrefix) + program,
        .title = AppNames::found(program).name,
        .body = joinSentences({platform::localized("Has the signs of a program of the secure connection."),
                               platform::localized("Allow direct connections to its servers?")}),
        .category = "program",
        .attachment = noticeAttachment(program),
        .userInfo = {{"program", program}},
    };
    postedThisRun.insert(request.identifier);
    collaborators.notifications.add(std::move(request), weakly([program](AppBridge& bridge, bool posted) {
        // The mark goes whether the posting worked or not. After a failure the program is not
        // stored as told, so a later status tries again.
        bridge.telling.erase(program);
        if (!posted) return;
        // Read again and not captured with the request, since other replies or forgetGonePrograms
        // may have changed the set meanwhile.
        auto told = bridge.loadProposalsTold();
        told.insert(program);
        bridge.storeProposalsTold(told);
    }));
}

// Sites at a listed site's address.

void AppBridge::tellSharedAddresses(const FilterStatus& status) {
    if (!settings.splitRoutes.get() || settings.listMode.get() != Policy::ListMode::allowlist) return;
    // While a notice of the last batch awaits its reply no new batch starts. This keeps the
    // batches to their limit and lets the replies update the told list before it is consulted
    // again.
    if (!model.showNotifications.get() || !sharedTelling.empty()) return;
    if (!status.splitRoutes || !status.splitRoutes->shared || status.splitRoutes->shared->empty()) return;
    // Read from the defaults once; afterwards the cache is current, because tellSharedSite updates
    // both together.
    if (!sharedToldCache) sharedToldCache = platform::defaults::readTextArray(persisted(), "sharedTold").value_or(
                              std::vector<std::string>{});
    const auto& told = *sharedToldCache;
    std::vector<SplitRoutesReport::Shared> taken;
    const auto& shared = *status.splitRoutes->shared;
    // Goes through the report from its end and takes each site once, with its last record. For the
    // sites a, b, a, c, d with c already told it takes d, a and b, and then stops at three.
    for (auto each = shared.rbegin(); each != shared.rend() && taken.size() < sharedPerStatus; ++each) {
        const auto same = [&](const auto& other) { return other.site == each->site; };
        if (std::find(told.begin(), told.end(), each->site) != told.end()) continue;
        if (std::any_of(taken.begin(), taken.end(), same)) continue;
        taken.push_back(*each);
    }
    // Picked first and told afterwards, because a reply rewrites the list that `told` refers to.
    for (const auto& site : taken) tellSharedSite(site);
}

void AppBridge::tellSharedSite(const SplitRoutesReport::Shared& shared) {
    if (!model.showNotifications.get()) return;
    const std::string site = shared.site;
    sharedTelling.insert(site);
    NotificationRequest request{
        .identifier = std::string(sharedPrefix) + site,
        .title = platform::localizedFormat("%@ opened over a direct connection", site),
        .body = platform::localizedFormat("The site is hosted at the same address as %@ from the white list.",
                                          shared.listed),
        .category = "shared",
        .userInfo = {{"site", site}},
    };
    postedThisRun.insert(request.identifier);
    collaborators.notifications.add(std::move(request), weakly([site](AppBridge& bridge, bool posted) {
        bridge.sharedTelling.erase(site);
        if (!posted) return;
        // Taken from the cache at the time of the reply, so the replies of one batch add up and do
        // not overwrite each other.
        auto told = bridge.sharedToldCache.value_or(std::vector<std::string>{});
        told.push_back(site);
        // Sites are appended, so the front holds the oldest: at 501 the first one is dropped, and
        // may be told again if it is reported later.
        if (told.size() > sharedRemembered) told.erase(told.begin(), told.end() - sharedRemembered);
        bridge.collaborators.defaults.set("sharedTold", textArray(told));
        bridge.sharedToldCache = std::move(told);
    }));
}

void AppBridge::addSharedSiteToList(const std::string& host) {
    if (settings.listMode.get() != Policy::ListMode::allowlist) return;
    settings.addEntries(wordEntries(SiteNames::normalizedHost(host)), false);
    // The notice is withdrawn under the host as given, not the normalized one, since its
    // identifier was made from the reported site.
    withdrawNotices({std::string(sharedPrefix) + host});
}

// At start.

void AppBridge::reconcileDeliveredNotices(const std::vector<DeliveredNotification>& delivered) {
    std::vector<std::string> stale;
    for (const auto& notification : delivered) {
        const auto& id = notification.identifier;
        if (id == outageID) {
            // An outage notice still on display counts as told, so the watch does not start as if
            // the user had heard nothing.
            outage.told = true;
            continue;
        }
        // The list of delivered notices may arrive after this run has posted its first ones;
        // `postedThisRun` keeps those from being taken for old ones.
        if (id.starts_with(sharedPrefix) || id.starts_with(programNoticePrefix) || postedThisRun.contains(id)) continue;
        stale.push_back(id);
    }
    if (!stale.empty()) withdrawNotices(stale);
}

// A program's icon as an image file the notification centre shows, in the
// application's runtime folder; the centre removes it with the notification.
std::optional<std::filesystem::path> AppBridge::noticeAttachment(const std::string& program) {
    const ProgramItem item{.name = AppNames::found(program).name, .bundle = program, .file = AppNames::path(program)};
    const auto png = iconPNG(programIcon(item.icon()));
    // Without a picture the notification is still posted, only with no attachment.
    if (!png) return std::nullopt;
    const platform::Paths& folders = collaborators.folders ? *collaborators.folders : platform::Paths::shared();
    const auto folder = folders.applicationRuntimeFolder();
    // A random name for each notice: the file goes away with its notification, so two notices
    // sharing one file would lose the picture together.
    const auto file = folder / ("notification-" + platform::UUID::random().uuidString() + ".png");
    // The folder and the file are open to the user's own account only. If either step fails, the
    // notice goes without its icon.
    if (!platform::makeFolder(folder, 0700) ||
        !platform::writeFileAtomically(file, std::string_view(png->constData(), size_t(png->size())), 0600))
        return std::nullopt;
    return file;
}

}  // namespace fenwarden
