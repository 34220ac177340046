/*
 * Shows the denied programs of a RulesTab in the page's box, with the add button and the notes
 * below them, and turns clicks and menu items into calls on that tab. A change of the model or of
 * the tab leads to refresh, which compares the programs with the copy last shown and then drops,
 * builds, updates or leaves the list. Rows and menus are looked up by index in that copy, so it
 * and the list's items must change together.
 */
#include "Fenwarden/ListPages/Views/ProgramsTab.h"

#include <QMenu>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/Line.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ListPages/ProgramRows.h"
#include "Fenwarden/ListPages/RulesTab.h"
#include "Fenwarden/ListPages/Views/EditableList.h"
#include "Fenwarden/ListPages/Views/ElidedLabel.h"
#include "Fenwarden/PlatformUI/FileManager.h"
#include "Fenwarden/PlatformUI/ProgramIcon.h"
#include "Fenwarden/PlatformUI/Symbols.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

constexpr double mostHeight = 360;
constexpr int iconSize = 20;
constexpr int infoSize = 16;

QString shownText(std::string_view key) { return QString::fromStdString(platform::localized(key)); }

// "info.circle" in the secondary colour of the palette in force.
class InfoButton final : public QToolButton {
public:
    explicit InfoButton(QWidget* parent = nullptr) : QToolButton(parent) {
        setAutoRaise(true);
        setFixedSize(infoSize + 6, infoSize + 6);
        setCursor(Qt::PointingHandCursor);
        setToolTip(shownText("Program Rule"));
        setAccessibleName(shownText("Program Rule"));
    }

protected:
    // Paints without the base class, so QToolButton's own frame and focus mark don't appear; the
    // ring below stands in for the latter. A symbol of 16 in a button of 22 leaves 3 pixels on
    // each side.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QPixmap symbol = Symbols::image("info.circle", infoSize, {tintColour(palette(), Tint::secondary)});
        painter.drawPixmap((width() - infoSize) / 2, (height() - infoSize) / 2, symbol);
        if (hasFocus()) {
            painter.setPen(QPen(palette().color(QPalette::Highlight), 1));
            // A pen of one pixel draws past the right and bottom edges of its rectangle, so the
            // rectangle is one smaller to keep the whole ring inside the button.
            painter.drawEllipse(rect().adjusted(0, 0, -1, -1));
        }
    }
};

ElidedLabel* secondLine(const std::string& shown, const std::string& help, Qt::TextElideMode mode) {
    auto* label = new ElidedLabel(shown, mode);
    label->setFont(textFont(TextStyle::subheadline));
    setTint(*label, Tint::secondary);
    label->setToolTip(QString::fromStdString(help));
    return label;
}

}  // namespace

ProgramsTab::ProgramsTab(RulesTab& tab, Box& box, Reveal reveal)
    : tab(tab),
      reveal(std::move(reveal)),
      modelRefresh(tab.model, [this] { refresh(); }),
      tabRefresh(tab, [this] { refresh(); }) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    empty = makeText(platform::localized("No programs added."), TextStyle::body, Tint::secondary, this);
    column->addWidget(empty);
    box.addRow(this);

    auto* controls = new QWidget;
    auto* stack = new QVBoxLayout(controls);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    auto* add = new QPushButton(shownText("Add Program…"));
    // A plain `tab` would name the constructor's parameter, which the lambda doesn't capture; the
    // member is reached through `this`.
    connect(add, &QPushButton::clicked, this, [this] { this->tab.addPrograms(); });
    auto* buttons = new Line;
    buttons->add(add).addSpace();
    stack->addWidget(buttons);
    refused = new ErrorText(platform::localized("Internet access can't be blocked for a program of the secure connection."));
    stack->addWidget(refused);
    proxy = new Warning(platform::localized(
        "Connections through a proxy server aren't checked: these programs can go to the internet through it."));
    stack->addWidget(proxy);
    box.addRow(controls);
    // Comes last because refresh uses `empty`, `refused` and `proxy`, which have no value before
    // the lines above.
    refresh();
}

// The pointer isn't kept, since the constructor itself puts the new tab into the box as a row.
void ProgramsTab::fill(RulesTab& tab, Page&, Box& box) { new ProgramsTab(tab, box, revealProgram); }

void ProgramsTab::revealProgram(const std::filesystem::path& path) { revealInFileManager(path); }

void ProgramsTab::refresh() {
    const auto& programs = tab.deniedPrograms();
    empty->setVisible(programs.empty());
    refused->setVisible(tab.denyRefused.get());
    proxy->setVisible(tab.model.proxyUnchecked.get().has_value() && !programs.empty());
    const double height = programRowHeight(programs);
    // Rows of another height make a new list; otherwise the list keeps its
    // place, and a program added is scrolled to through the flash set.
    if (programs.empty() || height != shownHeight) {
        // Deleting a widget also takes it out of its layout. On the first refresh the pointer is
        // null and this does nothing.
        delete shownList;
        shownList = nullptr;
    }
    const bool changed = programs != shown;
    // Must come before the list is made or given items: its callbacks read `shown` by index, and
    // with the old copy the index of an added program could lie past the end, where `at` throws.
    shown = programs;
    shownHeight = height;
    // Equal programs leave a standing list untouched. Without a list the work goes on even if the
    // programs are the same, as after a change of height alone.
    if (programs.empty() || (shownList && !changed)) return;
    const bool kept = shownList != nullptr;
    if (!kept) {
        shownList = new EditableList({.first = true,
                                      .rowHeight = height,
                                      .most = mostHeight,
                                      .remove = [this](const std::string& bundle) { tab.removeProgram(bundle); },
                                      .flash = &tab.litDenied,
                                      .row = [this](size_t index) { return makeRow(shown.at(index)); },
                                      .menu = [this](size_t index, QMenu& menu) { fillMenu(index, menu); }},
                                     this);
        static_cast<QVBoxLayout*>(layout())->addWidget(shownList);
    }
    std::vector<std::string> ids;
    for (const auto& program : programs) ids.push_back(program.bundle);
    // The list knows its items by bundle alone. A program with a new name or note gives the same
    // ids as before, so a list that was kept also needs its rows renewed.
    shownList->setItems(std::move(ids));
    // Rows are built with the content of their time: a renamed program or a new note shows.
    if (kept) shownList->renewRows();
}

void ProgramsTab::fillMenu(size_t index, QMenu& menu) {
    // A copy, because the menu's actions run later, when a refresh may have replaced the contents
    // of `shown`.
    const ProgramItem program = shown.at(index);
    menu.addAction(shownText("Program Rule…"), this, [this, program] { tab.showRule(program); });
    QAction* show = menu.addAction(shownText("Show in File Manager"));
    const auto location = program.url();
    // Without a location the item stays in the menu, disabled and connected to nothing.
    show->setEnabled(location.has_value());
    if (location) connect(show, &QAction::triggered, this, [this, path = *location] { reveal(path); });
}

QWidget* ProgramsTab::makeRow(const ProgramItem& program) {
    auto* row = new Line;
    auto* icon = new QLabel;
    icon->setPixmap(programIcon(program.icon()).pixmap(iconSize, iconSize));
    icon->setFixedSize(iconSize, iconSize);
    icon->setScaledContents(true);
    icon->setAccessibleName({});
    auto* lines = new QWidget;
    auto* stack = new QVBoxLayout(lines);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(1);
    auto* name = new ElidedLabel(program.name, Qt::ElideRight);
    stack->addWidget(name);
    // Shows the folder alone, while the tooltip holds the whole path. The note below likewise has
    // its full text as tooltip, for when it is shortened.
    if (program.file) stack->addWidget(secondLine(programFolder(*program.file), *program.file, Qt::ElideMiddle));
    if (program.note) stack->addWidget(secondLine(*program.note, *program.note, Qt::ElideRight));
    auto* info = new InfoButton;
    // Captures the program by value: the reference points into `shown`, which a refresh
    // overwrites.
    connect(info, &QToolButton::clicked, this, [this, program] { tab.showRule(program); });
    // The texts take the spare width, which keeps the info button at the trailing edge.
    row->add(icon).add(lines, 1).add(info);
    return row;
}

}  // namespace fenwarden
