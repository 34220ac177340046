/*
 * Shows what importing a settings file would do before anything is applied, and sends the user's
 * answer to the bridge. Showing the sheet or picking a way goes through choose(), after which
 * refresh() asks the bridge for the plan's lines and showLines() rebuilds and sizes their box.
 * followPendingImport() ties the sheet's life to model.backupImport: it opens, replaces and closes
 * the sheet by the import's id, and clears the model's import once its sheet is finished.
 */
#include "Fenwarden/Backup/Views/BackupPreview.h"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>

#include "Fenwarden/Backup/BackupTexts.h"
#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/Line.h"
#include "Fenwarden/Controls/Views/SegmentedPicker.h"
#include "Fenwarden/Controls/Views/SheetFrame.h"
#include "Fenwarden/Core/Languages.h"
#include "Fenwarden/Core/UIActions.h"
#include "Fenwarden/Core/UIModel.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

using Way = BackupPlan::Way;

constexpr int sheetWidth = 540;
constexpr int fewestLinesHeight = 140;
constexpr int mostLinesHeight = 300;

// The lines' box: rounded, faintly tinted by the text colour, so it follows
// the appearance.
class LinesBackground final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = tintColour(palette(), Tint::secondary);
        fill.setAlphaF(0.06f);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(shape, fill);
    }
};

// The row and its labels have no parent yet; the layout that showLines() adds the row to takes
// ownership.
QWidget* lineRow(const std::string& text) {
    auto* row = new Line(Qt::AlignTop);
    QLabel* bullet = makeText("•", TextStyle::body, Tint::secondary);
    QLabel* words = makeText(text);
    // Both from the top of their cells, so the bullet stands on the first line.
    for (QLabel* label : {bullet, words}) label->setAlignment(Qt::AlignTop | Qt::AlignLeading);
    row->add(bullet).add(words, 1);
    return row;
}

}  // namespace

// Builds the widgets once and leaves the lines empty: the plan is first asked for in showEvent().
// The argument `pending` is moved from here, so the body reads `shown` instead.
BackupPreview::BackupPreview(UIModel& model, BackupImport pending, QWidget* parent)
    : QDialog(parent), model(model), shown(std::move(pending)) {
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QString::fromStdString(platform::localized("Import Settings")));
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 12, 20, 20);
    column->setSpacing(12);

    fileText = makeText(BackupTexts::fileLine(shown, Calendar::current(), interfaceLanguage()), TextStyle::body,
                        Tint::secondary);
    column->addWidget(fileText);

    // On a fresh device there is nothing to choose, so wayPicker and wayNote stay null and later
    // code must test them before use.
    if (!shown.fresh) {
        wayPicker = new SegmentedPicker(platform::localized("Import"),
                                        {{platform::localized("Merge"), int(Way::merge)},
                                         {platform::localized("Replace"), int(Way::replace)}},
                                        int(way), [this](int value) { choose(Way(value)); });
        column->addWidget(wayPicker, 0, Qt::AlignLeft);
        wayNote = makeText(BackupTexts::wayExplanation(way), TextStyle::callout, Tint::secondary);
        column->addWidget(wayNote);
    }

    linesBox = new LinesBackground;
    auto* boxLayout = new QVBoxLayout(linesBox);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    auto* scroller = new QScrollArea;
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->viewport()->setAutoFillBackground(false);
    linesArea = new QWidget;
    linesArea->setAutoFillBackground(false);
    linesColumn = new QVBoxLayout(linesArea);
    linesColumn->setContentsMargins(12, 12, 12, 12);
    linesColumn->setSpacing(8);
    scroller->setWidget(linesArea);
    boxLayout->addWidget(scroller);
    column->addWidget(linesBox);

    column->addWidget(makeText(
        platform::localized("Until the next import, the settings can be returned as they were on the General tab."),
        TextStyle::callout, Tint::secondary));

    auto* frame = new SheetFrame(platform::localized("Import Settings"), sheetWidth, content, this);
    cancelling = new QPushButton(QString::fromStdString(platform::localized("Cancel (dialog)")));
    importing = new QPushButton(QString::fromStdString(platform::localized("Import")));
    frame->addButton(cancelling);
    frame->addButton(importing);
    connect(cancelling, &QPushButton::clicked, this, &BackupPreview::reject);
    connect(importing, &QPushButton::clicked, this, [this] {
        // The plan is applied before accept(), because accept() emits finished and its handler
        // clears the pending import from the model. If the bridge is gone, the sheet just closes.
        if (auto actions = this->model.actions.lock()) actions->applyImport(effectiveWay());
        accept();
    });
    // Return presses only the default button, which "Import" is only while
    // the plan keeps the protection; no button becomes default by focus.
    for (auto* button : findChildren<QPushButton*>()) button->setAutoDefault(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);
    // The frame's own layout sets its width from its content; the sheet's
    // width is the dialog's.
    setFixedWidth(sheetWidth);
}

// `way` stays at merge on a fresh device too, since showEvent() sets it there as well. Calls about
// the plan must therefore pass this result, not the field.
Way BackupPreview::effectiveWay() const { return shown.fresh ? Way::replace : way; }

// Each showing starts again from merge. choose() is called directly, so the reset also works
// without a picker.
void BackupPreview::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (wayPicker) wayPicker->setChosen(int(Way::merge));
    choose(Way::merge);
}

void BackupPreview::choose(Way chosen) {
    way = chosen;
    if (wayNote) wayNote->setText(QString::fromStdString(BackupTexts::wayExplanation(way)));
    refresh();
}

// Without a bridge the list is empty and `weakens` is false, so Import stays the default button.
void BackupPreview::refresh() {
    const auto actions = model.actions.lock();
    shownLines = actions ? actions->importLines(effectiveWay()) : std::vector<std::string>{};
    weakens = actions && actions->importWeakens(effectiveWay());
    importing->setDefault(!weakens);
    showLines();
}

void BackupPreview::showLines() {
    // takeAt() hands over the layout item but not its widget, so both are deleted. The stretch at
    // the end has no widget, and deleting null does nothing.
    while (auto* item = linesColumn->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& line : shownLines) linesColumn->addWidget(lineRow(line));
    // Takes up the spare height when the lines need less than the smallest box, so they stay at
    // the top.
    linesColumn->addStretch(1);
    // 540 less the column's side margins of 20 each leaves 500 for the box. Wrapped text has to be
    // measured at that width, as its height depends on it.
    const int contentWidth = sheetWidth - 40;
    const int wanted = linesColumn->hasHeightForWidth() ? linesColumn->totalHeightForWidth(contentWidth)
                                                         : linesArea->sizeHint().height();
    // Wrapped lines keep their height; the box scrolls beyond its largest size.
    linesArea->setMinimumHeight(wanted);
    // Wanted heights of 90, 200 and 420 give boxes of 140, 200 and 300; in the last case the
    // remaining 120 is reached by scrolling.
    linesBox->setFixedHeight(std::clamp(wanted, fewestLinesHeight, mostLinesHeight));
    adjustSize();
}

// The bridge drops the import first; QDialog::reject() then emits finished, whose handler clears
// the model if it still holds this import.
void BackupPreview::reject() {
    if (auto actions = model.actions.lock()) actions->cancelPendingImport();
    QDialog::reject();
}

void followPendingImport(QPointer<BackupPreview>& sheet, UIModel& model, const BackupImport* pending,
                         QWidget& owner) {
    // With import 1 on screen and import 2 pending, the old sheet is discarded here and a new one
    // opens below in the same call. The handler is disconnected first because it writes to
    // `sheet`, which may hold the new sheet by the time the old one is deleted.
    if (sheet && (!pending || pending->id != sheet->pending().id)) {
        sheet->disconnect(&owner);
        sheet->hide();
        sheet->deleteLater();
        sheet = nullptr;
    }
    if (!pending || sheet) return;
    sheet = new BackupPreview(model, *pending, owner.window());
    // The id is copied because `pending` points to a value that may be gone when the sheet
    // finishes.
    const auto id = pending->id;
    // The handler keeps a reference to the caller's pointer, so `sheet` must live as long as
    // `owner`, whose destruction ends the connection.
    QObject::connect(sheet, &QDialog::finished, &owner, [&sheet, &model, id] {
        const auto& still = model.backupImport.get();
        if (still && still->id == id) model.backupImport = std::nullopt;
        // Tested after the model was changed, since an observer of that change may already have
        // let go of the sheet.
        if (sheet) sheet->deleteLater();
        sheet = nullptr;
    });
    // open() returns at once, so the outcome arrives only through finished.
    sheet->open();
}

}  // namespace fenwarden
