// Fills the status menu from the menu state and the model: the title and
// problem rows with their fixes, the watched sites, the recent blocks, the
// filter's controls, the settings, help and quitting.

#include <algorithm>
#include <cmath>

#include <QKeySequence>
#include <QMenu>
#include <QWidgetAction>

#include "Fenwarden/Core/AppNames.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/UIActions.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ExternalIP/SiteFacts.h"
#include "Fenwarden/ExternalIP/SiteNames.h"
#include "Fenwarden/PlatformUI/ProgramIcon.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "Fenwarden/StatusMenu/StatusMenuState.h"
#include "Fenwarden/StatusMenu/Views/BlockMenuRow.h"
#include "Fenwarden/StatusMenu/Views/NoteMenuRow.h"
#include "Fenwarden/StatusMenu/Views/SiteIconPixmaps.h"
#include "Fenwarden/StatusMenu/Views/SiteMenuRow.h"
#include "Fenwarden/StatusMenu/Views/StatusMenuView.h"
#include "Fenwarden/StatusMenu/Views/TitleMenuRow.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

using Selector = StatusMenuTarget::Selector;
using Protection = StatusMenu::State::Protection;
using Reason = BlockRecord::Reason;

constexpr const char* productName = "Fenwarden";
// The floor for the top menu alone; submenus pass 0 to fitRows and take just the width their rows
// ask for.
constexpr double menuMinimumWidth = 272;
// The widest network line a site's submenu makes room for.
constexpr const char* widestAddress = "4444:4444:4444:4444:4444:4444:4444:4444";

// The target of the last build, and its title row.
std::weak_ptr<StatusMenuTarget>& lastTarget() {
    // StatusMenu::build sets this before it adds anything, because addItem copies the pointer into
    // every connection it makes. It is weak, so the menu never keeps the target alive.
    static std::weak_ptr<StatusMenuTarget> target;
    return target;
}

QPointer<TitleMenuRow>& lastTitleRow() {
    // QPointer turns null by itself when the row is destroyed, as happens when the menu is
    // cleared, so titleRow() cannot hand out a dangling row.
    static QPointer<TitleMenuRow> row;
    return row;
}

// The font is captured by value, so the returned function stays valid when it was made from a
// temporary, as in widthIn(menuFont()).
StatusMenu::TextWidth widthIn(const QFont& font) {
    return [font](std::string_view text) { return textWidth(text, font); };
}

// What an item sends, kept with the item.
class ItemCommand final : public QObject {
public:
    // The item becomes the parent and deletes the command with itself. The raw pointer that
    // addItem captures relies on this.
    ItemCommand(QAction& item, Selector selector, MenuObject object)
        : QObject(&item), selector(selector), object(std::move(object)) {}

    // Finds the command among the item's children. The class has no Q_OBJECT macro, so the search
    // uses dynamic_cast and not qobject_cast. Rows, separators and items that open a submenu carry
    // no command and give null.
    static const ItemCommand* of(const QAction& item) {
        for (const QObject* child : item.children()) {
            if (const auto* command = dynamic_cast<const ItemCommand*>(child)) return command;
        }
        return nullptr;
    }

    const Selector selector;
    const MenuObject object;
};

// An item that sends `selector` with `object` to the target of the build.
QAction* addItem(QMenu& menu, const std::string& title, Selector selector, MenuObject object = {},
                 const QKeySequence& shortcut = {}) {
    QAction* item = menu.addAction(qText(title));
    const auto* command = new ItemCommand(*item, selector, std::move(object));
    if (!shortcut.isEmpty()) item->setShortcut(shortcut);
    // The item is also the context of the connection, so the connection ends together with the
    // command it points to. The target is copied at this moment: a later build with another target
    // does not redirect items made earlier, and once the target is gone a click does nothing.
    QObject::connect(item, &QAction::triggered, item, [target = lastTarget(), command] {
        if (const auto answering = target.lock()) answering->performMenuAction(command->selector, command->object);
    });
    return item;
}

// An item that shows a row; disabled unless it opens a submenu.
QWidgetAction* addRow(QMenu& menu, MenuRowView* row, const std::string& label, QMenu* submenu = nullptr) {
    // The item takes ownership of the row through setDefaultWidget, so callers create the row with
    // new and never delete it. The label is not what the row draws: it becomes the item's text and
    // the row's accessible name.
    auto* item = new QWidgetAction(&menu);
    item->setDefaultWidget(row);
    row->setItem(item);
    item->setText(qText(label));
    row->setAccessibleName(qText(label));
    if (submenu) {
        // An item that opens a submenu has to stay enabled, or the submenu could not be reached; a
        // plain row is disabled so that it cannot be chosen.
        item->setMenu(submenu);
    } else {
        item->setEnabled(false);
    }
    menu.addAction(item);
    return item;
}

// A submenu that lives as long as the item that opens it.
QMenu* submenuOf(QMenu& menu) { return new QMenu(&menu); }

QWidgetAction* addSubmenuItem(QMenu& menu, QMenu* submenu, MenuRowView* row, const std::string& label) {
    QWidgetAction* item = addRow(menu, row, label, submenu);
    // The submenu's parent is the menu, not the item, so clearing the menu deletes the item but
    // would leave the submenu behind. This ties the two together; deleteLater puts the deletion
    // off until control is back in the event loop.
    QObject::connect(item, &QObject::destroyed, submenu, &QObject::deleteLater);
    return item;
}

QAction* addSubmenu(QMenu& menu, const std::string& title, QMenu* submenu) {
    QAction* item = menu.addMenu(submenu);
    item->setText(qText(title));
    QObject::connect(item, &QObject::destroyed, submenu, &QObject::deleteLater);
    return item;
}

// The label is read from the row's title, without its detail, so the title must already be set
// when the row is passed in.
void addNote(QMenu& menu, NoteMenuRow* row) { addRow(menu, row, row->titleLabel().text().toStdString()); }

// Returns the first problem listed for the site, or null. The pointer is for immediate use:
// siteView copies what it needs from it and nothing keeps it after the build.
const UIModel::IPProblem* problemOf(const Site& site, const UIModel& model) {
    for (const auto& problem : model.ipProblems.get()) {
        if (problem.site == site.id) return &problem;
    }
    return nullptr;
}

// A null problem gives false, so the result of problemOf can be passed on unchecked.
template <typename Kind>
bool isKind(const UIModel::IPProblem* problem) {
    return problem && std::holds_alternative<Kind>(problem->kind);
}

// What a site's row shows on its right, what it says of its state, and the
// summary of the condition it fails.
struct SiteView {
    SiteRowRight right{};
    std::string stateText{};
    std::optional<std::string> expected{};
    std::optional<IPInfo> info{};
    bool unavailable = false;
};

// Turns the state of a site's check into what the row and its submenu show. The warning comes from
// the problem and not from the state: a failed check is marked only if the model also lists a
// Failed problem for the site, and a country only if it lists an Outside one.
SiteView siteView(const AddressState& address, const UIModel::IPProblem* problem) {
    SiteView view;
    // The row has little room, so its text may be shorter than the one used in the label; of the
    // states below, only Unavailable passes two different texts.
    const auto stateOnly = [&view](const std::string& shown, const std::string& told, bool warn) {
        view.right = SiteRowRight::state(shown, warn);
        view.stateText = told;
    };
    if (std::holds_alternative<AddressState::Failed>(address.state)) {
        const std::string text = platform::localized("Couldn't check");
        stateOnly(text, text, isKind<UIModel::IPProblem::Failed>(problem));
    } else if (std::holds_alternative<AddressState::Unavailable>(address.state)) {
        stateOnly(platform::localized("Unavailable (site)"),
                  platform::localized("The site is unavailable without a secure connection"), false);
        view.unavailable = true;
    } else if (std::holds_alternative<AddressState::Closed>(address.state)) {
        const std::string text = platform::localized("Blocked by the filter");
        stateOnly(text, text, false);
    } else if (const auto* info = std::get_if<IPInfo>(&address.state)) {
        view.info = *info;
        const SiteFacts facts{.info = *info, .language = appLanguage()};
        if (const auto names = facts.countryNames()) {
            // A site seen from several countries in turn shows no flag.
            const bool rotates = info->countries && info->countries->size() >= 2;
            // With two or more countries the code is empty while all the text from countryNames()
            // is kept. With one country, or no list at all, info->country is passed on.
            view.right = SiteRowRight::country(*names, rotates ? "" : info->country,
                                               isKind<UIModel::IPProblem::Outside>(problem));
            view.stateText = *names;
        } else {
            const std::string text = platform::localized("Country unknown");
            stateOnly(text, text, false);
        }
    } else {
        const std::string text = platform::localized("Checking…");
        stateOnly(text, text, false);
    }
    // This follows the choice of state and does not depend on it, so the expected condition is
    // filled in even where the country is unknown.
    if (const auto* outside = problem ? std::get_if<UIModel::IPProblem::Outside>(&problem->kind) : nullptr) {
        view.expected = outside->rule.summary();
    }
    return view;
}

// Builds the notes first and the actions after them. Opening the site and changing its condition
// are offered in every state, so the submenu is never empty.
QMenu* siteMenu(QMenu& parent, const Site& site, const SiteView& view) {
    QMenu* menu = submenuOf(parent);
    bool notes = false;
    if (view.info) {
        const QFont font = menuFont();
        // Network lines are cut to the width of the address line with the longest address, so one
        // long line cannot stretch the submenu. The label is part of the measure because its
        // length differs between languages.
        const double widest =
            textWidth(platform::localizedFormat(platform::localized("External IP address: %@"), widestAddress), font);
        const SiteFacts facts{.info = *view.info, .language = appLanguage()};
        for (const auto& line : facts.lines(view.expected)) {
            using Kind = SiteFacts::Line::Kind;
            if (line.kind == Kind::network) {
                // The shortened text is for display; line.spoken goes along with it as a separate
                // argument.
                addNote(*menu, new NoteMenuRow(StatusMenu::fitText(line.text, widthIn(font), false, widest),
                                               line.spoken, false));
            } else {
                addNote(*menu, new NoteMenuRow(line.text, std::nullopt, line.kind == Kind::expected));
            }
            notes = true;
        }
    }
    if (view.unavailable) {
        addNote(*menu, new NoteMenuRow(platform::localized("The site is unavailable without a secure connection"),
                                       std::nullopt, false));
        notes = true;
    }
    // Without this check a site that has no notes, such as one still being checked, would get a
    // separator as its first entry.
    if (notes) menu->addSeparator();
    if (view.info && !view.info->ip.empty()) {
        addItem(*menu, platform::localized("Copy IP Address"), Selector::copyAddress, view.info->ip);
    }
    addItem(*menu, platform::localized("Open Site"), Selector::openSite, site.host);
    addItem(*menu, platform::localized("Change Condition…"), Selector::changeCondition, site.id);
    // Must come after the last row is added, since fitRows measures the rows it finds in the menu
    // at that moment.
    StatusMenu::fitRows(*menu, 0);
    return menu;
}

void addSiteItem(QMenu& menu, const Site& site, const UIModel& model) {
    const auto& addresses = model.addresses.get();
    const auto found = addresses.find(site.id);
    // A site with no entry in the model's addresses is shown as still being checked.
    const AddressState address = found == addresses.end() ? AddressState::checking() : found->second;
    const SiteView view = siteView(address, problemOf(site, model));
    std::vector<std::string> label{site.title(), view.stateText};
    if (view.expected) label.push_back(platform::localizedFormat(platform::localized("Expected: %@"), *view.expected));
    const std::string title = site.title();
    // A title equal to the host means there is no other name to show, so it is cut in the middle
    // like a host; other titles are cut at the end.
    auto* row = new SiteMenuRow(SiteIconPixmaps::shared().icon(model, site.host), title, title == site.host, view.right);
    addSubmenuItem(menu, siteMenu(menu, site, view), row, joinWithListSeparator(label));
}

bool hasListActions(Reason reason) {
    return reason == Reason::noSecureConnection || reason == Reason::excluded || reason == Reason::bypassed;
}

bool isSiteCondition(Reason reason) {
    return reason == Reason::siteNotMet || reason == Reason::siteUnverified || reason == Reason::siteUnmeasurable;
}

void addListAction(QMenu& menu, const BlockRecord& record, const UIModel& model) {
    // The record must have been made under the list mode in force now. A block recorded under the
    // allowlist gets no entry after a switch to the other mode, because its action would concern
    // the list that was in use then. Blocks of launched programs are left to addBlockExtras.
    if (!hasListActions(record.reason) || record.launchedBy || record.listMode != model.listMode.get()) return;
    if (record.listMode == Policy::ListMode::allowlist) {
        addItem(menu,
                platform::localizedFormat(platform::localized("Allow %@"), SiteNames::normalizedHost(record.target)),
                Selector::allowSite, record.target);
        return;
    }
    // If the actions object is gone, the entries stay empty and no item is added. The title names
    // the entries found, but the item sends the blocked target itself.
    const auto actions = model.actions.lock();
    const auto entries = actions ? actions->blockingEntries(record.target) : std::vector<std::string>{};
    if (entries.empty()) return;
    addItem(menu,
            platform::localizedFormat(platform::localized("Remove %@ from the black list"), joinedWith(entries, ", ")),
            Selector::unblockSite, record.target);
}

void addBlockExtras(const BlockRecord& record, QMenu& menu, const UIModel& model) {
    const auto actions = model.actions.lock();
    // All four conditions are needed for the launcher's entry. A launched program without an app
    // ID, or without a launcher rule, falls through to the site check below and may still get an
    // entry there.
    if (record.launchedBy && actions && record.appID && actions->launcherRule(record)) {
        const std::string launcher = AppNames::found(*record.launchedBy).name;
        addNote(menu, new NoteMenuRow(platform::localizedFormat(platform::localized("Launched by %@"), launcher),
                                      std::nullopt, false));
        addItem(menu,
                platform::localizedFormat(platform::localized("Don't Apply the Rule of %@ to This Program"), launcher),
                Selector::exemptFromLauncher, record);
        return;
    }
    if (!isSiteCondition(record.reason) || !record.site) return;
    // The record knows the site by host, while the action needs its ID, so the host is looked up
    // in the current list. If no watched site has that host, nothing is added.
    for (const auto& site : model.sites.get()) {
        if (site.host != *record.site) continue;
        addItem(menu, platform::localized("Change Condition…"), Selector::changeCondition, site.id);
        return;
    }
}

void addBlockItem(QMenu& menu, const BlockRecord& record, const UIModel& model) {
    QMenu* submenu = submenuOf(menu);
    addListAction(*submenu, record, model);
    addBlockExtras(record, *submenu, model);
    // Added for every record, so the submenu has an entry even when neither function above adds
    // one.
    addItem(*submenu, platform::localized("Copy Address"), Selector::copyAddress, record.target);
    StatusMenu::fitRows(*submenu, 0);
    auto* row = new BlockMenuRow(StatusMenu::blockTitle(record, widthIn(menuFont()), widthIn(smallMenuFont())));
    addSubmenuItem(menu, submenu, row, record.target);
}

void addControls(QMenu& menu, Protection protection) {
    const auto turnOff = [&menu] { addItem(menu, platform::localized("Turn Off Filter"), Selector::turnOff); };
    switch (protection) {
        case Protection::on: {
            QMenu* pause = new QMenu(&menu);
            // The object is a duration in seconds: 300 is five minutes and 3600 an hour. Zero is a
            // special value and not an empty pause. The int64_t casts fix the type that the target
            // receives.
            addItem(*pause, platform::localized("For 5 Minutes"), Selector::pause, int64_t(300));
            addItem(*pause, platform::localized("For 1 Hour"), Selector::pause, int64_t(3600));
            // The start of the next day.
            addItem(*pause, platform::localized("Until Tomorrow"), Selector::pause, int64_t(0));
            addSubmenu(menu, platform::localized("Pause Filter"), pause);
            turnOff();
            return;
        }
        case Protection::paused:
            addItem(menu, platform::localized("Resume Filter"), Selector::resume);
            turnOff();
            return;
        case Protection::off: addItem(menu, platform::localized("Turn On Filter"), Selector::turnOn); return;
        case Protection::unavailable: return;
    }
}

void addExternalIP(QMenu& menu, const UIModel& model) {
    menu.addSeparator();
    menu.addAction(sectionHeaderItem(platform::localized("External IP Address"), &menu));
    for (const auto& problem : model.ipProblems.get()) {
        // Only problems of these two kinds get a note above the sites. Failed and Outside problems
        // are shown in the row of their own site, through siteView.
        if (!isKind<UIModel::IPProblem::Offline>(&problem) && !isKind<UIModel::IPProblem::AllFailed>(&problem)) {
            continue;
        }
        addNote(menu, new NoteMenuRow(problem.title, problem.detail, std::nullopt, true));
    }
    for (const auto& site : model.sites.get()) addSiteItem(menu, site, model);
    addItem(menu, platform::localized("Refresh"), Selector::refreshAddresses, {}, QKeySequence(Qt::CTRL | Qt::Key_R));
}

void addRecentBlocks(QMenu& menu, const UIModel& model) {
    menu.addSeparator();
    menu.addAction(sectionHeaderItem(platform::localized("Recent Blocks"), &menu));
    if (model.blocks.get().empty()) addNote(menu, new NoteMenuRow(platform::localized("No blocks"), std::nullopt, false));
    // Targets are made distinct first, so repeated blocks of one target do not fill the menu with
    // equal rows.
    for (const auto& record : StatusMenu::distinctTargets(model.blocks.get())) addBlockItem(menu, record, model);
}

void addHelp(QMenu& menu) {
    QMenu* help = new QMenu(&menu);
    addItem(*help, platform::localized("Report a Problem…"), Selector::reportProblem);
    addItem(*help, platform::localized("Check for Updates…"), Selector::checkForUpdates);
    addItem(*help, platform::localizedFormat(platform::localized("About %@"), productName), Selector::showAbout);
    addSubmenu(menu, platform::localized("Help"), help);
}

// Collects the rows in menu order. Separators, text items and widgets of other classes are
// skipped, so they take no part in the width computed by fitRows.
std::vector<MenuRowView*> rowsOf(const QMenu& menu) {
    std::vector<MenuRowView*> rows;
    for (QAction* item : menu.actions()) {
        const auto* shown = qobject_cast<QWidgetAction*>(item);
        if (auto* row = shown ? dynamic_cast<MenuRowView*>(shown->defaultWidget()) : nullptr) rows.push_back(row);
    }
    return rows;
}

}  // namespace

void StatusMenu::build(QMenu& menu, const State& state, const UIModel& model,
                       const std::weak_ptr<StatusMenuTarget>& target) {
    // Has to precede the first addItem; otherwise the new items would send their actions to the
    // target of the previous build.
    lastTarget() = target;
    // Deletes the items of the last build together with their row widgets, so no pointer to an old
    // row may be used after this.
    menu.clear();
    auto* title = new TitleMenuRow(state.title, state.detail, state.look);
    lastTitleRow() = title;
    addRow(menu, title, state.title);
    if (state.problem) {
        std::optional<QIcon> icon;
        if (state.problemIcon) icon = programIcon(state.problemIcon->icon());
        // An empty detail is passed as no detail, so the note gets none instead of an empty text.
        const std::string& detail = state.problem->detail;
        addNote(menu, new NoteMenuRow(state.problem->title, detail.empty() ? std::nullopt : std::optional(detail),
                                      icon, false));
    }
    // All fixes share one subject; without one they send an empty object.
    const MenuObject subject = state.subject ? MenuObject(*state.subject) : MenuObject();
    for (const auto& fix : state.fixes) addItem(menu, fix.title, fix.action, subject);
    if (!model.sites.get().empty()) addExternalIP(menu, model);
    // When protection is unavailable both the recent blocks and the controls are left out, while
    // the sites above and the settings, help and quit items below remain.
    if (state.protection != Protection::unavailable) {
        addRecentBlocks(menu, model);
        menu.addSeparator();
        addControls(menu, state.protection);
    }
    menu.addSeparator();
    addItem(menu, platform::localized("Settings…"), Selector::openSettings, {},
            QKeySequence(Qt::CTRL | Qt::Key_Comma));
    addHelp(menu);
    menu.addSeparator();
    addItem(menu, platform::localizedFormat(platform::localized("Quit %@"), productName), Selector::quit, {},
            QKeySequence(Qt::CTRL | Qt::Key_Q));
    fitRows(menu, menuMinimumWidth);
}

void StatusMenu::fitRows(QMenu& menu, double minimumWidth) {
    const auto rows = rowsOf(menu);
    if (rows.empty()) return;
    double widest = 0;
    for (const auto* row : rows) widest = std::max(widest, row->preferredWidth());
    // The minimum is applied first and the cap last, so the cap wins. With a minimum of 272 and a
    // cap above these numbers, rows asking for 250 and 260 all get 272, and rows asking for 250
    // and 300 all get 300.
    const double width = std::min(std::max(minimumWidth, widest), MenuRowMetrics::widest);
    setRowWidths(rows, width);
    // The menu measures its items again; it gives each row the width of its
    // widest item, so rows always span it.
    rows.front()->tellMenuOfNewSize();
}

void StatusMenu::setRowWidths(const std::vector<MenuRowView*>& rows, double width) {
    for (auto* row : rows) row->fitWidth(width);
}

// Null before the first build and after the row has been destroyed; callers have to check.
TitleMenuRow* StatusMenu::titleRow() { return lastTitleRow(); }

// The menu and the model are held by reference and must outlive the view; the target may go away
// earlier.
StatusMenuView::StatusMenuView(QMenu& menu, const UIModel& model, std::weak_ptr<StatusMenuTarget> target)
    : menu(menu), model(model), target(std::move(target)) {}

void StatusMenuView::build(const StatusMenu::State& state) { StatusMenu::build(menu, state, model, target); }

// Changes the existing row in place instead of rebuilding, so the other items and any open submenu
// stay as they are.
void StatusMenuView::updateDetail(const std::optional<std::string>& detail) {
    if (auto* row = StatusMenu::titleRow()) row->update(detail);
}

bool StatusMenuView::isOpen() const { return menu.isVisible(); }

std::optional<StatusMenuTarget::Selector> menuItemSelector(const QAction& item) {
    const auto* command = ItemCommand::of(item);
    return command ? std::optional(command->selector) : std::nullopt;
}

MenuObject menuItemObject(const QAction& item) {
    const auto* command = ItemCommand::of(item);
    return command ? command->object : MenuObject();
}

}  // namespace fenwarden
