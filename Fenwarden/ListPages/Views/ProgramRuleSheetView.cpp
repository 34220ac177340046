/*
 * Shows one ProgramRuleSheet as a dialog. The constructor builds the lasting widgets once; refresh
 * then clears the lines and makes them again from the state, on changes of the sheet or of the
 * model. Clicks don't touch the lines themselves: they call the state, such as setRule,
 * setException or fetch, and the view follows when it is refreshed. The new height is taken one
 * turn of the event loop later, when the new rows can be measured.
 */
#include "Fenwarden/ListPages/Views/ProgramRuleSheetView.h"

#include <QFrame>
#include <QProgressBar>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/Fitted.h"
#include "Fenwarden/Controls/Views/Line.h"
#include "Fenwarden/Controls/Views/SwitchLine.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ListPages/Views/ElidedLabel.h"
#include "Fenwarden/PlatformUI/ProgramIcon.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

constexpr int sheetWidth = 520;
constexpr int iconSize = 32;
constexpr int leastGap = 16;

QString text(std::string_view key) { return QString::fromStdString(platform::localized(key)); }

// Localizes `key` itself, so callers hand over a key rather than a finished text. The height is
// capped at `lines` lines of the label's font: with a line spacing of 16, two lines give at most
// 34 pixels.
QLabel* secondary(const std::string& key, int lines = 1) {
    QLabel* label = makeText(platform::localized(key), TextStyle::body, Tint::secondary);
    if (lines == 1) keepOnOneLine(*label);
    label->setMaximumHeight(label->fontMetrics().lineSpacing() * lines + 2);
    return label;
}

}  // namespace

// Members are set up in the order of their declaration: both refreshers come after `sheet`, so
// they can refer to it here, and they are destroyed before it.
ProgramRuleSheetView::ProgramRuleSheetView(std::unique_ptr<ProgramRuleSheet> given, QWidget* parent)
    : QDialog(parent),
      sheet(std::move(given)),
      sheetRefresh(*sheet, [this] { refresh(); }),
      modelRefresh(sheet->model, [this] { refresh(); }) {
    setWindowModality(Qt::WindowModal);
    setWindowTitle(text("Program Rule"));
    setObjectName(QString::fromStdString(sheet->rule.program.bundle));
    setFixedWidth(sheetWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(makeHeader());

    page = new FittedPage(sheetWidth);
    auto* ruleBox = new Box({});
    switchLine = new SwitchLine({platform::localized("Applies to the programs it launches too"),
                                 platform::localized("Programs this program launches get no access to the internet "
                                                     "either, unless they are taken out of the rule.")},
                                sheet->ruleOn(), [this](bool on) { sheet->setRule(on); });
    ruleBox->addRow(switchLine);
    page->add(ruleBox);

    section = new QWidget;
    auto* sectionColumn = new QVBoxLayout(section);
    sectionColumn->setContentsMargins(0, 0, 0, 0);
    sectionColumn->setSpacing(6);
    auto* header = new Line;
    QLabel* title = makeText(platform::localized("Under the rule now"), TextStyle::headline);
    keepOnOneLine(*title);
    refreshing = new QPushButton(text("Refresh"));
    // Buttons in a dialog are auto-default unless told otherwise, and would take over Return while
    // focused. With this off, Return keeps pressing Done.
    refreshing->setAutoDefault(false);
    connect(refreshing, &QPushButton::clicked, this, [this] { sheet->fetch(); });
    header->add(title).addSpace().add(refreshing);
    header->setContentsMargins(10, 0, 10, 0);
    sectionColumn->addWidget(header);
    linesBox = new Box({});
    sectionColumn->addWidget(linesBox);
    page->add(section);
    column->addWidget(page);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setStyleSheet("color: palette(mid);");
    column->addWidget(divider);
    auto* bottom = new Line;
    bottom->setContentsMargins(20, 14, 20, 14);
    doneButtonView = new QPushButton(text("Done"));
    doneButtonView->setDefault(true);
    // Doesn't close the dialog itself. The callback given to the state does: RulesTabView clears
    // `ruleShown` in it, and closes the sheet when it refreshes.
    connect(doneButtonView, &QPushButton::clicked, this, [this] { sheet->done(); });
    bottom->addSpace().add(doneButtonView);
    column->addWidget(bottom);
    // The widget pointers have no initial values, so the first refresh must wait until all of them
    // are set.
    refresh();
}

ProgramRuleSheetView::~ProgramRuleSheetView() = default;

QWidget* ProgramRuleSheetView::makeHeader() {
    auto* header = new Line;
    header->setContentsMargins(20, 20, 20, 0);
    auto* icon = new QLabel;
    icon->setPixmap(programIcon(sheet->rule.program.icon()).pixmap(iconSize, iconSize));
    icon->setFixedSize(iconSize, iconSize);
    icon->setScaledContents(true);
    icon->setAccessibleName({});
    auto* names = new QWidget;
    auto* stack = new QVBoxLayout(names);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(1);
    auto* name = new ElidedLabel(sheet->rule.program.name, Qt::ElideRight);
    name->setFont(textFont(TextStyle::headline));
    stack->addWidget(name);
    if (const auto folder = sheet->folder()) {
        // Shortened in the middle, so both the start and the end of the path stay readable.
        auto* where = new ElidedLabel(*folder, Qt::ElideMiddle);
        where->setFont(textFont(TextStyle::subheadline));
        setTint(*where, Tint::secondary);
        stack->addWidget(where);
    }
    header->add(icon).add(names, 1);
    return header;
}

void ProgramRuleSheetView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog gets a show event each time it is shown; the flag keeps the fetch to the first. It
    // is set even when the rule is off, so switching the rule on later brings no fetch from here.
    if (shownOnce) return;
    shownOnce = true;
    if (sheet->ruleOn()) sheet->fetch();
}

// With `this` as the context of the queued call, Qt drops the call if the sheet is destroyed
// before it runs.
void ProgramRuleSheetView::refresh() {
    showLines();
    // The sheet grows and shrinks with its lines. New lines show themselves
    // on the next turn of the main loop, so they are measured after that, and
    // the layouts take the new height before the sheet asks for its size.
    QMetaObject::invokeMethod(
        this,
        [this] {
            page->fitted().fit();
            page->layout()->activate();
            layout()->activate();
            adjustSize();
        },
        Qt::QueuedConnection);
}

// Puts the programs found running first, the status below them and the remaining lines last. This
// relies on lines() holding the found programs in its first places: with 3 found and 5 lines, 0 to
// 2 go above the status, 3 and 4 below it. Fewer lines than programs found would read past the
// end.
void ProgramRuleSheetView::showLines() {
    const bool on = sheet->ruleOn();
    switchLine->setOn(on);
    section->setVisible(on);
    refreshing->setEnabled(!sheet->asking.get());
    // Cleared before the early return, so a rule switched off leaves no old rows in the hidden
    // section.
    linesBox->clearRows();
    if (!on) return;
    const auto lines = sheet->lines();
    const size_t running = sheet->found.get() ? sheet->found.get()->size() : 0;
    for (size_t index = 0; index < running; ++index) linesBox->addRow(makeLine(lines[index]));
    if (const auto status = sheet->status()) {
        auto* line = new Line;
        // Only the first fetch shows the spinner. Once there is a result, even an empty one, a
        // repeated fetch leaves it out.
        if (sheet->found.get() == std::nullopt && sheet->asking.get()) {
            auto* spinner = new QProgressBar;
            // A range from 0 to 0 turns a QProgressBar into a busy indicator without a percentage.
            spinner->setRange(0, 0);
            spinner->setTextVisible(false);
            spinner->setFixedSize(16, 4);
            line->add(spinner);
        }
        line->add(secondary(*status), 1);
        linesBox->addRow(line);
    }
    for (size_t index = running; index < lines.size(); ++index) linesBox->addRow(makeLine(lines[index]));
}

QWidget* ProgramRuleSheetView::makeLine(const ProgramRuleSheet::Line& shown) {
    using Trailing = ProgramRuleSheet::Line::Trailing;
    auto* line = new Line;
    auto* names = new QWidget;
    auto* stack = new QVBoxLayout(names);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(1);
    stack->addWidget(new ElidedLabel(shown.name, Qt::ElideMiddle));
    if (shown.launchedBy) {
        auto* parent = new ElidedLabel(*shown.launchedBy, Qt::ElideMiddle);
        parent->setFont(textFont(TextStyle::subheadline));
        setTint(*parent, Tint::secondary);
        stack->addWidget(parent);
    }
    line->add(names, 1).addSpace(leastGap);
    // `shown` may be captured by reference because `button` is used only within this call. The
    // click comes later, when the vector behind `shown` is gone, so the handler takes a copy of
    // the key.
    const auto button = [this, &shown](std::string_view title, bool on) {
        auto* pressed = new QPushButton(text(title));
        pressed->setAutoDefault(false);
        connect(pressed, &QPushButton::clicked, this, [this, key = shown.key, on] { sheet->setException(key, on); });
        return pressed;
    };
    switch (shown.trailing) {
    // The flag says whether the program is to be an exception: Return passes false to put it back
    // under the rule, the button of `takeOut` passes true.
    case Trailing::takenOut: line->add(secondary("Taken out of the rule")).add(button("Return", false)); break;
    case Trailing::client:
        // Wider than the name, so the reason fits its two lines.
        line->add(secondary("Program of the secure connection: the rule doesn't apply", 2), 2);
        break;
    // Like `client`, this line gets a reason in place of a button, so no exception can be set from
    // it.
    case Trailing::own: line->add(secondary("Part of Fenwarden: the rule doesn't apply", 2), 2); break;
    case Trailing::takeOut: line->add(button("Take Out of the Rule", true)); break;
    }
    return line;
}

}  // namespace fenwarden
