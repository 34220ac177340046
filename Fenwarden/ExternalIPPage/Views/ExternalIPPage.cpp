/*
 * Builds the page's widgets once and from then on brings them in line with the model and the tab:
 * a change in either runs refresh(). User input goes the other way, through the tab's methods or
 * straight into a model setting, and comes back as such a change. Sheets work alike: a menu action
 * sets an id in the tab, and refresh() opens or closes the sheet to match. The row ids last given
 * to the list are kept in `listed`, by which the list's callbacks turn an index into a site.
 */
#include "Fenwarden/ExternalIPPage/Views/ExternalIPPage.h"

#include <QEvent>
#include <QBuffer>
#include <QMenu>
#include <QVBoxLayout>

#include "Fenwarden/Controls/PageServices.h"
#include "Fenwarden/Controls/Views/AddField.h"
#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/Line.h"
#include "Fenwarden/Controls/Views/Page.h"
#include "Fenwarden/Controls/Views/SwitchLine.h"
#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/ExternalIPPage/Views/SiteRow.h"
#include "Fenwarden/ExternalIPPage/Views/SiteSheets.h"
#include "Fenwarden/ListPages/Views/AddNote.h"
#include "Fenwarden/ListPages/Views/EditableList.h"
#include "Fenwarden/ListPages/Views/SheetPresenting.h"
#include "Fenwarden/PlatformUI/Symbols.h"
#include "Fenwarden/PlatformUI/UndoManager.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

// The title beside a picker takes the spare width, so this is the gap that remains when the line
// is narrow.
constexpr int leastGap = 16;

QString text(std::string_view key) { return QString::fromStdString(platform::localized(key)); }

// A value without an item, such as an interval of 45, leaves the picker as it is.
void select(QComboBox& picker, const QVariant& value) {
    const int index = picker.findData(value);
    if (index >= 0 && picker.currentIndex() != index) picker.setCurrentIndex(index);
}

// The value is kept as item data beside the translated title, so choices are read and matched
// independently of the language.
QComboBox* makePicker(std::string_view label, const std::vector<std::pair<std::string_view, QVariant>>& options) {
    auto* picker = new QComboBox;
    picker->setAccessibleName(text(label));
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (const auto& [title, value] : options) picker->addItem(text(title), value);
    return picker;
}

}  // namespace

// Puts the lock symbol in place of the first "%@" of a note and returns rich text. A note without
// the placeholder comes back merely escaped.
std::string symbolNoteText(const std::string& note, int height, const QPalette& palette) {
    // Escaped before the image goes in, so markup characters in the note show as text while the
    // image tag stays a tag. Escaping leaves "%@" as it is.
    const QString escaped = QString::fromStdString(note).toHtmlEscaped();
    const qsizetype at = escaped.indexOf(QStringLiteral("%@"));
    if (at < 0) return escaped.toStdString();
    const QPixmap symbol =
        Symbols::image("lock.fill", height, {tintColour(palette, Tint::secondary)});
    QString image;
    // Without a picture the placeholder is replaced by nothing rather than shown.
    if (!symbol.isNull()) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        symbol.save(&buffer, "PNG");
        // The PNG travels inside the text itself. Base64 has no percent sign, so the second arg()
        // can't hit the inserted data; it fills both places of %2, making the image square.
        image = QStringLiteral("<img src=\"data:image/png;base64,%1\" width=\"%2\" height=\"%2\">")
                    .arg(QString::fromLatin1(png.toBase64()))
                    .arg(height);
    }
    return (escaped.left(at) + image + escaped.mid(at + 2)).toStdString();
}

// The undo manager is looked up from the page each time the tab asks, not once at construction.
ExternalIPPage::ExternalIPPage(UIModel& model, PageServices& services, QWidget* parent)
    : QWidget(parent),
      tab(std::make_unique<ExternalIPTab>(model, [this] { return UndoManager::of(this); })),
      services(services),
      modelRefresh(model, [this] { refresh(); }),
      tabRefresh(*tab, [this] { refresh(); }) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new Page(this);
    layout->addWidget(page);

    // The symbol note starts empty and is filled by showSymbolNote(), which needs the finished
    // label for its font height.
    sites = new Box({
        .title = platform::localized("Sites"),
        .symbolNote = std::string(),
        .limits = platform::localized("Blocking on mismatch doesn't work if a proxy server is set in the browser's "
                                      "own settings."),
        .footer = platform::localized("The addresses of the sites with blocking on mismatch are passed to the IP "
                                      "address lookup service for checking."),
    });
    sites->addRow(makeSitesArea());
    unwatchable = new Line;
    static_cast<Line*>(unwatchable)
        ->add(new Warning(platform::localized("Blocking on mismatch is unavailable. Turn on the «TUN» mode in the "
                                              "program of the secure connection.")),
              1);
    sites->addRow(unwatchable);
    sites->addRow(makeAddBlock());
    page->add(sites);
    page->add(makeChecksBox());

    auto* alertsBox = new Box({});
    alerts = new SwitchLine({.title = platform::localized("Show Alerts"),
                             .detail = platform::localized("An alert appears if the IP address country doesn't meet "
                                                           "a site's condition or a site couldn't be checked.")},
                            model.showAlerts.get(), [this](bool on) { assignChanged(tab->model.showAlerts, on); });
    alertsBox->addRow(alerts);
    page->add(alertsBox);

    showSymbolNote();
    // Serves requests made while the page exists; showEvent() serves those waiting when it opens.
    // The queued call is tied to the page, so Qt drops it if the page is destroyed first.
    revealWatch = model.revealSite.observe([this](const auto&) {
        // The model holds the new value only after its announcement.
        QMetaObject::invokeMethod(this, [this] { tab->reveal(); }, Qt::QueuedConnection);
    });
    // Comes last because refresh() touches the list, the add field, both pickers and the alerts
    // switch, which must all exist by then.
    refresh();
}

// The sheets' callbacks use the tab, so they are closed here, while the members are still alive.
ExternalIPPage::~ExternalIPPage() {
    closeSheet(openName);
    closeSheet(openRelated);
    closeSheet(openCountries);
}

// Stacks the empty-list text and the list in one row of the box; refresh() shows one of the two.
QWidget* ExternalIPPage::makeSitesArea() {
    auto* area = new QWidget;
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    noSites = makeText(platform::localized("No sites added."), TextStyle::body, Tint::secondary);
    column->addWidget(noSites);
    siteList = new EditableList({.first = true,
                                 .rowHeight = SiteRow::height,
                                 .remove = [this](const std::string& id) { tab->removeSite(id); },
                                 .reorder = [this](const std::string& dragged,
                                                   const std::string& target) { tab->moveSite(dragged, target); },
                                 .flash = &tab->shown,
                                 .lit = &tab->lit,
                                 .row =
                                     [this](size_t index) -> QWidget* {
                                         // Dereferenced without a check because `listed` holds
                                         // texts made by uuidString(). It must match the list's
                                         // items whenever a row is built.
                                         return new SiteRow(*tab, *platform::UUID::fromString(listed.at(index)));
                                     },
                                 .menu = [this](size_t index, QMenu& menu) { fillMenu(index, menu); }});
    column->addWidget(siteList);
    return area;
}

// The field and its note share one row, with the note below.
QWidget* ExternalIPPage::makeAddBlock() {
    auto* block = new QWidget;
    auto* stack = new QVBoxLayout(block);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    adding = new AddField({platform::localized("Site"), platform::localized("Site address, such as example.com"),
                           platform::localized("Add")},
                          [this] {
                              // The tab is given the field's current text first, since addSite()
                              // reads only `newSite`. This also clears an old note before the new
                              // one is set.
                              tab->typeSite(adding->text());
                              tab->addSite();
                          });
    // textEdited reports only the user's edits, so text set by refresh() doesn't come back as
    // typing.
    connect(&adding->field(), &QLineEdit::textEdited, this,
            [this](const QString& typed) { tab->typeSite(typed.toStdString()); });
    addNote = new AddNote;
    stack->addWidget(adding);
    stack->addWidget(addNote);
    return block;
}

Box* ExternalIPPage::makeChecksBox() {
    auto* checks = new Box({});
    // The data are seconds, with 0 for no automatic refresh, and are stored in the model as they
    // are.
    refreshing = makePicker("Auto-Refresh", {{"Off", 0}, {"Every 30 Seconds", 30}, {"Every Minute", 60},
                                             {"Every 5 Minutes", 300}});
    // activated is emitted for a user's choice only, so select() in refresh() doesn't write the
    // value back.
    connect(refreshing, &QComboBox::activated, this, [this](int index) {
        assignChanged(tab->model.refreshInterval, int64_t(refreshing->itemData(index).toLongLong()));
    });
    auto* refreshLine = new Line;
    QLabel* refreshTitle = makeText(platform::localized("Auto-Refresh"));
    keepOnOneLine(*refreshTitle);
    refreshLine->add(refreshTitle, 1).addSpace(leastGap).add(refreshing);
    checks->addRow(refreshLine);

    // The model stores these data strings, not the titles.
    echo = makePicker("IP Address Lookup Service",
                      {{"Automatic", QStringLiteral("auto")}, {"Amazon", QStringLiteral("amazon")},
                       {"Dyn", QStringLiteral("dyn")}});
    connect(echo, &QComboBox::activated, this, [this](int index) {
        assignChanged(tab->model.echoService, echo->itemData(index).toString().toStdString());
    });
    auto* echoLine = new Line;
    echoLine
        ->add(new Labels(platform::localized("IP Address Lookup Service"),
                         platform::localized("Amazon; if it's unavailable, Dyn")),
              1)
        .addSpace(leastGap)
        .add(echo);
    checks->addRow(echoLine);
    return checks;
}

// Joins the two sentences first, so the one "%@" is replaced in the whole text. The image is sized
// to the label's font.
void ExternalIPPage::showSymbolNote() {
    const std::string note =
        joinSentences({platform::localized("Shows, for each site, the country, region and provider of the external "
                                           "IP address you connect to it from."),
                       platform::localized("The %@ button turns on blocking on mismatch: the site opens only when "
                                           "the country of the IP address meets the condition.")});
    // The page's palette: its children take a new one only after the page.
    QLabel* label = sites->note();
    label->setText(QString::fromStdString(symbolNoteText(note, label->fontMetrics().height(), palette())));
}

void ExternalIPPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The symbol's colour is fixed in its picture, so a new palette needs a new picture. The check
    // for `sites` covers a palette change before the box is made.
    if (event->type() == QEvent::PaletteChange && sites) showSymbolNote();
}

// Picks up a request made before the page was visible.
void ExternalIPPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    tab->reveal();
}

void ExternalIPPage::fillMenu(size_t index, QMenu& menu) {
    // An index beyond the list, or a site removed meanwhile, leaves the menu empty.
    const Site* shown = index < listed.size() ? tab->site(*platform::UUID::fromString(listed[index])) : nullptr;
    if (!shown) return;
    // A copy, because the pointer would dangle if the model's sites were written. The actions keep
    // only the id and the address as it was when the menu was filled.
    const Site site = *shown;
    const auto address = tab->copiedAddress(site);
    QAction* copy = menu.addAction(text("Copy IP Address"), this, [this, address] {
        if (address) services.copyText(*address);
    });
    copy->setEnabled(address.has_value());
    // Setting the id is enough: the tab announces the change, and refresh() presents the sheet.
    // The related names action works the same way.
    menu.addAction(text("Rename…"), this, [this, id = site.id] { tab->renaming = id; });
    menu.addSeparator();
    menu.addAction(text("Related Names…"), this, [this, id = site.id] { tab->relatedFor = id; });
}

// Runs after a change of either the model or the tab, so the costlier or disturbing steps first
// compare with what is already shown.
void ExternalIPPage::refresh() {
    const UIModel& model = tab->model;
    const bool none = model.sites.get().empty();
    noSites->setVisible(none);
    siteList->setVisible(!none);
    std::vector<std::string> ids;
    for (const Site& site : model.sites.get()) ids.push_back(site.id.uuidString());
    // Only an added, removed or moved site gives the list new items. Renaming a site or switching
    // its blocking leaves the ids equal and the rows in place.
    if (ids != listed) {
        // Set before setItems(), because the row callback reads `listed` by index.
        listed = ids;
        siteList->setItems(ids);
    }
    sites->setRowShown(unwatchable, model.sitesUnwatchable.get());
    // Compared first, since setting a line edit's text moves the cursor to its end, even in the
    // middle of typing.
    if (adding->text() != tab->newSite.get()) adding->setText(tab->newSite.get());
    addNote->show(tab->added.get());
    select(*refreshing, QVariant::fromValue<qlonglong>(model.refreshInterval.get()));
    select(*echo, QString::fromStdString(model.echoService.get()));
    alerts->setOn(model.showAlerts.get());
    showSheets();
}

// Closes sheets whose id was cleared before opening any, then opens one for each id that is set
// and has no sheet yet. An id whose site is gone opens nothing.
void ExternalIPPage::showSheets() {
    if (!tab->renaming.get()) closeSheet(openName);
    if (!tab->relatedFor.get()) closeSheet(openRelated);
    if (!tab->countriesFor.get()) closeSheet(openCountries);
    if (tab->renaming.get() && !openName) {
        // Clears the id when the sheet ends by itself; otherwise the next refresh would present it
        // again. Saving clears it through saveName().
        const auto done = [this] { assignChanged(tab->renaming, std::nullopt); };
        if (const auto subject = tab->nameSheet()) {
            openName = presentSheet(
                new SiteNameSheetView(*subject, [this](const std::string& name) { tab->saveName(name); }, this),
                done);
        }
    }
    if (tab->relatedFor.get() && !openRelated) {
        // The sheet's logic is made first and handed to its view, which takes ownership; null
        // means that the site is gone.
        if (auto sheet = tab->relatedNamesSheet()) {
            openRelated = presentSheet(new RelatedNamesSheetView(std::move(sheet), tab->model, this),
                                       [this] { assignChanged(tab->relatedFor, std::nullopt); });
        }
    }
    // The picker follows the same pattern, but its id isn't set by this page's menu.
    if (tab->countriesFor.get() && !openCountries) {
        if (auto picker = tab->countryPicker()) {
            openCountries = presentSheet(new CountryPickerView(std::move(picker), tab->model, this),
                                         [this] { assignChanged(tab->countriesFor, std::nullopt); });
        }
    }
}

}  // namespace fenwarden
