/*
 * Draws the update window's content from the model: the icon at the left, and beside it a column
 * of title, details and buttons for the current phase. A change in the model leads to refresh(),
 * which rebuilds the whole column when its shape changes and otherwise only moves the progress
 * bar. Each rebuild ends by measuring the column and fixing the height of the view and its window.
 * Clicks go back through the callbacks stored in the model.
 */
#include "Fenwarden/Updates/Views/UpdateView.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Core/ByteCount.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "Fenwarden/PlatformUI/StatusItem.h"
#include "Fenwarden/PlatformUI/Symbols.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

using Kind = UpdateState::Phase::Kind;

// The margin, icon size, badge offset and part spacing also enter the width sums in makeNotes()
// and fitHeight(). A change to the row's layout must be matched there, or wrapped text is measured
// at the wrong width.
constexpr int margin = 20;
constexpr int partSpacing = 16;
constexpr int columnSpacing = 10;
constexpr int iconSize = 64;
constexpr int badgeSize = 24;
constexpr int badgeOffset = 4;
constexpr int noteSpacing = 4;
constexpr int bulletSpacing = 6;
constexpr int notesInset = 8;
constexpr int warningInset = 10;

std::string text(std::string_view key) { return platform::localized(key); }

// The layout belongs to `owner`, and widgets added to it become children of `owner`, so deleting
// the owner frees them all.
QVBoxLayout* stack(QWidget* owner, int spacing, int inset = 0) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(inset, inset, inset, inset);
    layout->setSpacing(spacing);
    return layout;
}

// A rounded rectangle behind its content, filled and perhaps outlined, in
// colours read from the palette whenever it is drawn.
class RoundedBox final : public QWidget {
public:
    using Colour = std::function<QColor(const QPalette&)>;

    RoundedBox(double radius, Colour fill, Colour stroke = nullptr)
        : radius(radius), fill(std::move(fill)), stroke(std::move(stroke)) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        // The half-pixel inset puts the middle of the one-pixel outline on pixel centres, so the
        // line stays inside the widget and isn't cut at its edge.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
        painter.fillPath(shape, fill(palette()));
        if (stroke) painter.strokePath(shape, QPen(stroke(palette()), 1));
    }

private:
    double radius;
    Colour fill;
    Colour stroke;
};

// The kit's text, measured by its height at the width it gets, so a line
// that fits takes one line's height.
QLabel* wrapping(QLabel* label) {
    QSizePolicy policy = label->sizePolicy();
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    return label;
}

QLabel* line(const std::string& text, TextStyle style = TextStyle::body, Tint tint = Tint::primary) {
    return wrapping(makeText(text, style, tint));
}

// A wrapping line in the secondary colour.
QLabel* secondary(const std::string& text) { return line(text, TextStyle::body, Tint::secondary); }

QProgressBar* bar(bool determinate) {
    auto* progress = new QProgressBar;
    progress->setTextVisible(false);
    // Qt shows a bar whose range is 0 to 0 as busy, without an amount.
    if (!determinate) progress->setRange(0, 0);
    return progress;
}

}  // namespace

// The application's icon and, over its bottom-right corner, the warning badge.
class UpdateView::Icon final : public QWidget {
public:
    Icon() {
        // 64 for the icon and 4 for the part of the badge that sticks out, so 68 each way.
        setFixedSize(iconSize + badgeOffset, iconSize + badgeOffset);
        setAccessibleName({});
    }

    void setBadge(bool shown) {
        badge = shown;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.drawPixmap(QRect(0, 0, iconSize, iconSize), applicationIconImage(palette(), iconSize));
        if (!badge) return;
        const QPixmap sign = Symbols::image("exclamationmark.triangle.fill", badgeSize,
                                           {palette().color(QPalette::Window), palette().color(QPalette::WindowText)});
        // 64 - 24 + 4 = 44: the badge covers 44 to 68 both ways, 20 over the icon and 4 beyond it.
        const int corner = iconSize - badgeSize + badgeOffset;
        painter.drawPixmap(QRect(corner, corner, badgeSize, badgeSize), sign);
    }

private:
    bool badge = false;
};

UpdateView::UpdateView(UpdateState& state, QWidget* parent)
    : QWidget(parent), state(state), icon(new Icon), refresher(state, [this] { refresh(); }) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(margin, margin, margin, margin);
    row->setSpacing(partSpacing);
    // The row must be the view's layout before the first refresh, because rebuild() adds the
    // column to layout().
    row->addWidget(icon, 0, Qt::AlignTop);
    setFixedWidth(viewWidth);
    refresh();
}

// Between 1 and the limit, with fractions dropped: a list of 0 gets 1, one of 57.6 gets 57, and
// one past the limit gets the limit and scrolls.
int UpdateView::notesAreaHeight(double listHeight) {
    return int(std::max(1.0, std::min(listHeight, notesLimit)));
}

void UpdateView::notesMeasured(double height) {
    // Nothing to do when the same height was measured before and the present area already has it.
    // Both are checked, as a new area may not have its height yet.
    if (height == measuredNotes && notes && notes->height() == notesAreaHeight(height)) return;
    measuredNotes = height;
    if (!notes) return;
    const bool scrolls = height > notesLimit;
    notes->setFixedHeight(notesAreaHeight(height));
    notes->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    notes->verticalScrollBar()->setEnabled(scrolls);
    // A list that now fits may have been scrolled earlier, so it goes back to the top.
    if (!scrolls) notes->verticalScrollBar()->setValue(0);
    // During makeNotes() this measures a column that is still being filled; the call at the end of
    // rebuild() sets the final height.
    fitHeight();
}

std::vector<std::string> UpdateView::texts() const {
    std::vector<std::string> shown;
    if (!column) return shown;
    for (const QLabel* label : column->findChildren<QLabel*>()) {
        // Visibility is asked relative to the column, so the texts are found even while the window
        // itself is hidden.
        if (label->isVisibleTo(column) && !label->text().isEmpty()) shown.push_back(label->text().toStdString());
    }
    return shown;
}

void UpdateView::refresh() {
    // Of the sizes, only whether the expected one is known belongs to the shape. Bytes that arrive
    // therefore don't rebuild the column, which would replace the Cancel button each time.
    const Shape now{state.phase.get(), state.newVersion.get(), state.notes.get(), state.expected.get() > 0};
    if (built != now) {
        built = now;
        rebuild();
    }
    showProgress();
}

void UpdateView::showProgress() {
    // Without a known size the bar stays busy and there is no byte label to fill.
    if (!built || built->phase.kind != Kind::downloading || !built->sized || !progress) return;
    // The bar counts in kilobytes, so sizes past 2 GiB fit its integers.
    const uint64_t expected = state.expected.get();
    // Capped, so that neither the bar nor the text goes past the total.
    const uint64_t received = std::min(state.received.get(), expected);
    // At least 1, since a total under 1024 bytes would otherwise give the range 0 to 0 and turn
    // the bar busy. For 10000 bytes expected and 4096 received, the range is 0 to 9 and the value
    // 4.
    progress->setRange(0, int(std::max<uint64_t>(1, expected / 1024)));
    progress->setValue(int(received / 1024));
    bytes->setText(qText(platform::localizedFormat(text("%@ of %@"), formatByteCount(int64_t(received)),
                                                   formatByteCount(int64_t(expected)))));
}

void UpdateView::rebuild() {
    // The old labels, buttons and bars are children of the column and go with it. The pointers to
    // them are cleared next, because later code tests them to learn what the present phase has.
    delete column;
    shownButtons.clear();
    returnButton = cancelButton = nullptr;
    notes = nullptr;
    noteColumn = nullptr;
    progress = nullptr;
    bytes = nullptr;
    column = new QWidget;
    auto* items = stack(column, columnSpacing);
    // The stretch gives the column all the width the icon leaves.
    static_cast<QHBoxLayout*>(layout())->addWidget(column, 1);

    const auto phase = state.phase.get();
    badge = phase.kind == Kind::blocked || phase.kind == Kind::failed;
    icon->setBadge(badge);
    std::string heading;
    switch (phase.kind) {
    case Kind::checking: heading = text("Checking for updates…"); break;
    case Kind::found: heading = text("A new version of Fenwarden is available"); break;
    case Kind::downloading: heading = text("Downloading the update…"); break;
    case Kind::installing: heading = text("Installing the update…"); break;
    case Kind::upToDate: heading = text("The latest version is installed"); break;
    case Kind::blocked: heading = text("Couldn't check for updates"); break;
    case Kind::failed: heading = phase.title; break;
    }
    titleLabel = line(heading, TextStyle::headline);
    items->addWidget(titleLabel);

    switch (phase.kind) {
    case Kind::checking:
    // Neither phase has an amount to show: the driver ignores the progress of extraction.
    case Kind::installing: items->addWidget(bar(false)); break;
    case Kind::found: {
        items->addWidget(secondary(platform::localizedFormat(text("Version %@ is available. Version %@ is installed."),
                                                             state.newVersion.get(), state.currentVersion)));
        auto* box = new RoundedBox(8, [](const QPalette& palette) {
            QColor tint = tintColour(palette, Tint::secondary);
            tint.setAlphaF(0.08f);
            return tint;
        });
        auto* warning = new Warning(text("The filter will be off for a few seconds during the installation. "
                                         "Connections open at that moment will be dropped, and the secure "
                                         "connection may need to be established again."),
                                    textFont(TextStyle::body));
        wrapping(&warning->label());
        stack(box, 0, warningInset)->addWidget(warning);
        items->addWidget(box);
        // Notes may arrive after the update was found. They are part of the shape, so their
        // arrival rebuilds the column with this section.
        if (const auto& shown = state.notes.get()) {
            QLabel* whatsNew = line(text("What's New"), TextStyle::subheadline);
            QFont font = whatsNew->font();
            font.setWeight(QFont::DemiBold);
            whatsNew->setFont(font);
            items->addWidget(whatsNew);
            items->addWidget(makeNotes(*shown));
        }
        break;
    }
    case Kind::downloading:
        progress = bar(state.expected.get() > 0);
        items->addWidget(progress);
        // The label starts empty; refresh() calls showProgress() right after the rebuild, which
        // fills it.
        if (state.expected.get() > 0) {
            bytes = line("", TextStyle::callout, Tint::secondary);
            items->addWidget(bytes);
        }
        break;
    case Kind::upToDate:
        items->addWidget(secondary(platform::localizedFormat(
            text("There are no new versions of Fenwarden. Version %@ is installed."), state.currentVersion)));
        break;
    case Kind::blocked:
        items->addWidget(secondary(
            text("The connection to the Fenwarden server is possible only through the secure connection.")));
        break;
    case Kind::failed:
        // A failure may have only a title, and then no empty line is left under it.
        if (!phase.text.empty()) items->addWidget(secondary(phase.text));
        break;
    }
    // Installing offers no answer, so it gets neither the buttons nor the gap above them.
    if (phase.kind != Kind::installing) {
        items->addSpacing(4);
        items->addWidget(makeButtons());
    }
    // A layout shows a new child of a visible view only on a later turn, and
    // leaves it out of the height until then.
    column->show();
    fitHeight();
}

QWidget* UpdateView::makeNotes(const std::string& shown) {
    noteColumn = new QWidget;
    auto* lines = stack(noteColumn, noteSpacing);
    for (const auto& each : releaseNoteLines(shown)) {
        if (!each.bullet) {
            lines->addWidget(line(each.text));
            continue;
        }
        // Mark and text stand side by side, so the wrapped lines of an item align under its text
        // and not under the mark.
        auto* item = new QWidget;
        auto* row = new QHBoxLayout(item);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(bulletSpacing);
        row->addWidget(makeText(text("•")), 0, Qt::AlignTop);
        row->addWidget(line(each.text), 1);
        // The mark keeps its own width, and the text takes the rest.
        row->itemAt(0)->widget()->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        lines->addWidget(item);
    }
    notes = new QScrollArea;
    notes->setWidget(noteColumn);
    // The list follows the width of the area, so long lines wrap; sideways scrolling is off.
    notes->setWidgetResizable(true);
    notes->setFrameShape(QFrame::NoFrame);
    notes->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    notes->viewport()->setAutoFillBackground(false);
    // Must come after setWidget(), which turns the background fill on. Without this the list would
    // cover the box's own fill.
    noteColumn->setAutoFillBackground(false);

    auto* box = new RoundedBox(
        6, [](const QPalette& palette) { return palette.color(QPalette::Base); },
        [](const QPalette& palette) { return palette.color(QPalette::Mid); });
    stack(box, 0, notesInset)->addWidget(notes);
    // The list's height at the width it gets: the column less the box's insets.
    const int listWidth = viewWidth - 2 * margin - iconSize - badgeOffset - partSpacing - 2 * notesInset;
    // No real height equals -1, so the call below can't return early and gives the new area its
    // height.
    measuredNotes = -1;
    notesMeasured(lines->hasHeightForWidth() ? lines->totalHeightForWidth(listWidth) : lines->totalSizeHint().height());
    return box;
}

QPushButton* UpdateView::addButton(std::string_view title, std::function<void()> action) {
    auto* button = new QPushButton(qText(text(title)));
    // With the button as context, the connection ends when a rebuild deletes the button.
    QObject::connect(button, &QPushButton::clicked, button, std::move(action));
    shownButtons.push_back(button);
    return button;
}

QWidget* UpdateView::makeButtons() {
    auto* row = new QWidget;
    auto* buttons = new QHBoxLayout(row);
    buttons->setContentsMargins(0, 0, 0, 0);
    // Callbacks run from copies: an answer may clear the state's callbacks.
    auto acknowledge = [this] {
        // A callback that isn't set makes the click do nothing.
        if (auto copy = state.acknowledge) copy();
    };
    auto cancel = [this] {
        if (auto copy = state.cancel) copy();
    };
    auto choose = [this](UpdateChoice choice) {
        // The choice is copied into the handler, which runs long after this function has returned.
        return [this, choice] {
            if (auto copy = state.choose) copy(choice);
        };
    };
    switch (state.phase.get().kind) {
    case Kind::checking:
    case Kind::downloading:
        buttons->addStretch(1);
        buttons->addWidget(cancelButton = addButton("Cancel", cancel));
        break;
    case Kind::found:
        buttons->addWidget(addButton("Skip This Version", choose(UpdateChoice::skip)));
        buttons->addStretch(1);
        buttons->addWidget(cancelButton = addButton("Later", choose(UpdateChoice::later)));
        buttons->addWidget(returnButton = addButton("Install", choose(UpdateChoice::install)));
        break;
    case Kind::upToDate:
    case Kind::failed:
        buttons->addStretch(1);
        buttons->addWidget(returnButton = addButton("OK", acknowledge));
        break;
    case Kind::blocked:
        buttons->addStretch(1);
        // The check has already been refused in this phase, so Cancel acknowledges the refusal;
        // there is no running check to cancel.
        buttons->addWidget(cancelButton = addButton("Cancel", acknowledge));
        buttons->addWidget(returnButton = addButton("Allow and Check", [this] {
                               if (auto copy = state.allow) copy();
                           }));
        break;
    case Kind::installing: break;
    }
    // Checking and downloading have no such button, so Return isn't tied to stopping them.
    if (returnButton) returnButton->setDefault(true);
    return row;
}

void UpdateView::fitHeight() {
    // The column's height at the width it gets, measured directly: the row
    // around it would measure its wrapped lines at their preferred width.
    constexpr int columnWidth = viewWidth - 2 * margin - iconSize - badgeOffset - partSpacing;
    QLayout* items = column->layout();
    // Brings the layout up to date first, so that widgets added or resized just now are counted.
    items->activate();
    const int columnHeight = items->hasHeightForWidth() ? items->totalHeightForWidth(columnWidth)
                                                        : items->totalSizeHint().height();
    // The icon sets the least height: 2 * 20 + 68 = 108. A column 150 high gives 190.
    const int height = 2 * margin + std::max(iconSize + badgeOffset, columnHeight);
    setFixedHeight(height);
    // A view without a parent is its own window and already has its size. Otherwise the
    // surrounding window is fixed to the same size, so it grows and shrinks with the phase.
    if (QWidget* window = this->window(); window != this) window->setFixedSize(viewWidth, height);
}

}  // namespace fenwarden
