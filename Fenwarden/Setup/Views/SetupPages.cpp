/*
 * Builds the widget for the step the setup is at: makeSetupPage() asks SetupState which page is
 * due and returns a new one. A page lays out its widgets once, and one with changing content ends
 * its constructor with refresh(), which can be run again to bring the same widgets in line with
 * the state. Clicks and typing go the other way, into SetupState's methods or straight into the
 * model's published fields. Cards, marks and lists do not change by themselves but when refresh()
 * next reads the state.
 */
#include "Fenwarden/Setup/Views/SetupPages.h"

#include <algorithm>

#include <QAbstractButton>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/AddField.h"
#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/SwitchLine.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ListPages/Views/AddNote.h"
#include "Fenwarden/ListPages/Views/EditableRow.h"
#include "Fenwarden/ListPages/Views/ElidedLabel.h"
#include "Fenwarden/PlatformUI/AppIcons.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "Fenwarden/PlatformUI/Symbols.h"
#include "Fenwarden/PlatformUI/ViewRefresh.h"
#include "Fenwarden/SettingsWindow/AboutTab.h"
#include "Fenwarden/SettingsWindow/FilterTab.h"
#include "Fenwarden/SettingsWindow/Views/SecureConnectionRow.h"
#include "Fenwarden/Setup/SetupState.h"
#include "Fenwarden/Setup/Views/MarkTile.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

using platform::localized;
using Kind = FilterController::Setup::Kind;
using Mark = SetupState::Mark;

// Fills the %@ of the localised sentences and is the title of the first page.
constexpr const char* product = "Fenwarden";
constexpr int headerTile = 38;
constexpr int programIcon = 24;
// The heights past which the two lists scroll; each is handed to a ScrollingPlate as its `most`.
constexpr int programListMost = 180;
constexpr int entryListMost = 150;
// Entry rows are fixed to this height, and ListsPage works out the height of its list from the
// same constant, so the two stay in step when it changes.
constexpr int entryRowHeight = 28;
// Space above the first row and below the last one, hence counted twice in the list's height.
constexpr int listPadding = 2;

QFont semibold(TextStyle style) {
    QFont font = textFont(style);
    font.setWeight(QFont::DemiBold);
    return font;
}

QLabel* centredText(const std::string& text, TextStyle style = TextStyle::body, Tint tint = Tint::primary) {
    QLabel* label = makeText(text, style, tint);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

QLabel* heading(const std::string& text, TextStyle style) {
    auto* label = new QLabel(qText(text));
    label->setFont(semibold(style));
    label->setAccessibleDescription(QStringLiteral("header"));
    return label;
}

QLabel* picture(const QPixmap& pixmap) {
    auto* label = new QLabel;
    label->setPixmap(pixmap);
    label->setAccessibleName({});
    return label;
}

// Passing `owner` to the constructor installs the layout on it, so widgets added later become
// children of `owner` and are deleted with it. A widget takes one layout, so call this once per
// owner. The margins are cleared because Qt would otherwise apply the style's own; a caller that
// needs some sets them afterwards.
QVBoxLayout* column(QWidget* owner, int spacing) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// Works like column(), but without an `owner` the layout belongs to nothing until it is added to
// another layout or set on a widget.
QHBoxLayout* row(int spacing, QWidget* owner = nullptr) {
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QFrame* divider(int left = 0, int right = 0) {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setContentsMargins(left, 0, right, 0);
    line->setStyleSheet(QStringLiteral("color: palette(mid);"));
    return line;
}

// A page's header: its tile and its heading.
class PageHeader final : public QWidget {
public:
    // The tile keeps its size (stretch 0) and the heading takes the rest of the width (stretch 1).
    PageHeader(const std::string& symbol, const std::string& title) {
        auto* layout = row(12, this);
        tile = new MarkTile(symbol, headerTile);
        text = heading(title, TextStyle::title2);
        layout->addWidget(tile, 0, Qt::AlignVCenter);
        layout->addWidget(text, 1, Qt::AlignVCenter);
    }
    void set(const std::string& symbol, const std::string& title) {
        tile->setSymbol(symbol);
        text->setText(qText(title));
    }

private:
    MarkTile* tile;
    QLabel* text;
};

// Reads the symbol and the heading once. A page whose heading can change must keep the returned
// header and call set() on it from refresh(), as ListsPage does.
PageHeader* headerOf(SetupState& state, SetupPage page) {
    return new PageHeader(state.pageSymbol(page), state.pageHeading(page));
}

// A rounded plate in the secondary colour, faintly, behind a list.
class Plate final : public QWidget {
public:
    // `opacity` becomes the alpha of the fill, so it must lie between 0 and 1.
    explicit Plate(double opacity) : opacity(opacity) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The colour is looked up at each paint, so the plate follows a change of palette.
        QColor fill = tintColour(palette(), Tint::secondary);
        fill.setAlphaF(float(opacity));
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(shape, fill);
    }

private:
    double opacity;
};

// A plate holding a list that scrolls once it is taller than `most`.
class ScrollingPlate final : public QWidget {
public:
    // The vertical policy is Fixed, so the layout gives the plate just the height sizeHint()
    // reports: a short list stays short and a long one stops at `most`. The scroll area sits
    // inside the Plate and its viewport paints no background, which lets the plate's tint show
    // behind the list.
    explicit ScrollingPlate(int most) : most(most) {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        auto* layout = column(this, 0);
        auto* plate = new Plate(0.08);
        layout->addWidget(plate);
        area = new QScrollArea(plate);
        area->setFrameShape(QFrame::NoFrame);
        area->setWidgetResizable(true);
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area->viewport()->setAutoFillBackground(false);
        column(plate, 0)->addWidget(area);
    }

    // Replaces the list's content, `height` tall when given, else as its
    // layout asks.
    void setContent(QWidget* content, std::optional<int> height = std::nullopt) {
        contentHeight = height;
        // setWidget() deletes the former content and switches the new one's background fill on, so
        // the fill has to be cleared after this call, not before it.
        area->setWidget(content);
        // The area fills its content's background; the plate shows through instead.
        content->setAutoFillBackground(false);
        // Layouts remember size hints; without this call the plate would keep the height of its
        // former content.
        updateGeometry();
    }
    QScrollArea& scroll() { return *area; }

    // As tall as the list, up to `most`; asked afresh whenever the layout is.
    QSize sizeHint() const override {
        // A given height wins, then the content's own hint, then 0 while there is no content. With
        // `most` at 150, a height of 90 gives 90 and one of 174 gives 150, the rest being reached
        // by scrolling.
        const int content = contentHeight ? *contentHeight : area->widget() ? area->widget()->sizeHint().height() : 0;
        return {QWidget::sizeHint().width(), std::min(most, content)};
    }
    // The minimum height equals the hint, so a tight layout does not squeeze the list, while the
    // width may shrink freely.
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

private:
    int most;
    std::optional<int> contentHeight;
    QScrollArea* area;
};

// A choice of two: the radio sign, a title and an explanation, on a plate
// that shows the selection. The whole card is the button.
class ChoiceCard final : public QAbstractButton {
public:
    // A click only runs `choose`; the card does not select itself. The page's refresh() calls
    // setSelected() from the model's value, so the cards show what is in force and not what was
    // pressed last.
    ChoiceCard(const std::string& title, const std::string& detail, std::function<void()> choose) {
        setCursor(Qt::PointingHandCursor);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Maximum);
        // Declares that the height follows from the width. heightForWidth() below takes it from
        // the layout, so a narrower card grows taller when its texts need more lines, and Maximum
        // keeps it from taking spare height.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        setAccessibleName(qText(title));
        setAccessibleDescription(qText(detail));
        auto* layout = row(10, this);
        layout->setContentsMargins(12, 12, 12, 12);
        radio = new SymbolView("circle", 15, Tint::secondary);
        // Qt delivers a mouse event to the topmost child under the pointer. Making the sign and
        // the texts transparent to the mouse lets a press anywhere on the card reach the button.
        radio->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(radio, 0, Qt::AlignTop);
        auto* texts = new QWidget;
        texts->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* lines = column(texts, 3);
        auto* titleLabel = makeText(title);
        QFont medium = titleLabel->font();
        medium.setWeight(QFont::Medium);
        titleLabel->setFont(medium);
        lines->addWidget(titleLabel);
        detailLabel = makeText(detail, TextStyle::callout, Tint::secondary);
        lines->addWidget(detailLabel);
        layout->addWidget(texts, 1);
        // The card is the context object, so the connection ends with it. The signal's checked
        // argument is dropped, as `choose` takes none.
        connect(this, &QAbstractButton::clicked, this, std::move(choose));
    }

    // Sign, tint and plate have to change together: the first two are set here, and update()
    // schedules the repaint that reads `selected` for the plate.
    void setSelected(bool on) {
        selected = on;
        radio->setSymbol(on ? "largecircle.fill.circle" : "circle");
        radio->setTint(on ? Tint::accent : Tint::secondary);
        setAccessibleDescription(on ? QStringLiteral("selected") : QString());
        update();
    }
    void setDetail(const std::string& detail) { detailLabel->setText(qText(detail)); }
    bool isSelected() const { return selected; }

    QSize sizeHint() const override { return layout()->sizeHint(); }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }
    // The height is left at 0 because the height needed is known only once the width is;
    // heightForWidth() supplies it then.
    QSize minimumSizeHint() const override { return {layout()->minimumSize().width(), 0}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor accent = tintColour(palette(), Tint::accent);
        QColor fill = selected ? accent : tintColour(palette(), Tint::secondary);
        fill.setAlphaF(selected ? 0.1f : 0.06f);
        QPainterPath shape;
        // The 1.5 wide outline is centred on its path, so half of it, 0.75, lies outside. The
        // inset keeps that half within the widget, where it is not clipped.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 8, 8);
        painter.fillPath(shape, fill);
        if (selected) painter.strokePath(shape, QPen(accent, 1.5));
        // QAbstractButton paints nothing itself, so the card has to draw its own sign of keyboard
        // focus. It is drawn over the selection outline when both apply.
        if (hasFocus()) painter.strokePath(shape, QPen(accent, 1, Qt::DotLine));
    }

private:
    SymbolView* radio;
    QLabel* detailLabel;
    bool selected = false;
};

// Step 1: the product and what the setup is.
class AboutPage final : public SetupPageView {
public:
    // The content is settled when the page is made, so there is no refresh() here.
    explicit AboutPage(SetupState& state) : SetupPageView(state) {
        auto* layout = column(this, 14);
        layout->addWidget(picture(appIconImage(96)), 0, Qt::AlignHCenter);
        auto* name = heading(product, TextStyle::title);
        layout->addWidget(name, 0, Qt::AlignHCenter);
        layout->addWidget(centredText(AboutTab::productSummary()));
        layout->addWidget(
            centredText(localized("Setup consists of several steps and takes a couple of minutes."), TextStyle::body,
                        Tint::secondary));
    }
};

// The picture of one check of the installation.
class MarkView final : public QWidget {
public:
    // The number is seen only while the check is pending, as part of a symbol name: 2 gives
    // "2.circle". The layout starts empty and holds one picture at a time, put there by set().
    explicit MarkView(int number) : number(number) {
        setFixedSize(18, 18);
        setAccessibleName({});
        row(0, this);
    }

    void set(Mark mark) {
        // An unchanged mark keeps its widget, so a running spinner is not started afresh at each
        // refresh. `shown` is empty at first, so the first call builds a picture even for a
        // pending mark.
        if (shown && *shown == mark) return;
        shown = mark;
        // Deleting the widget also takes it out of the layout. `content` is invalid from here
        // until the switch assigns it, so a new mark needs a case that does so; otherwise a
        // deleted widget would be added back below.
        delete content;
        switch (mark) {
            case Mark::pending:
                content = new SymbolView(std::to_string(number) + ".circle", 18, Tint::secondary);
                break;
            case Mark::working: {
                auto* spinner = new QProgressBar;
                // A range of 0 to 0 makes the bar a busy indicator without an end.
                spinner->setRange(0, 0);
                spinner->setTextVisible(false);
                spinner->setFixedSize(18, 5);
                content = spinner;
                break;
            }
            case Mark::done: content = picture(Symbols::image("checkmark.circle.fill", 18, {QColor(0x34, 0xc7, 0x59)})); break;
            case Mark::failed: content = picture(Symbols::image("xmark.circle.fill", 18, {QColor(0xff, 0x3b, 0x30)})); break;
        }
        layout()->addWidget(content);
        layout()->setAlignment(content, Qt::AlignCenter);
    }

private:
    int number;
    std::optional<Mark> shown;
    QWidget* content = nullptr;
};

// Step 2: the installation and its two checks.
class InstallPage final : public SetupPageView {
public:
    explicit InstallPage(SetupState& state) : SetupPageView(state) {
        auto* layout = column(this, 16);
        layout->addWidget(headerOf(state, SetupPage::install));
        layout->addWidget(makeText(localized(
            "The filter works as a system extension. During installation the system will ask you to confirm several "
            "permissions, and each of them will be checked off below.")));
        auto* checks = new QWidget;
        auto* checkColumn = column(checks, 12);
        checkColumn->setContentsMargins(0, 4, 0, 4);
        extension = check(*checkColumn, 1, "System Extension",
                          "It lets the filter work at the system level. The extension is turned on in System Settings.");
        filtering = check(*checkColumn, 2, "Network Content Filtering",
                          "This permission lets the filter check connections. The system will ask for it once the "
                          "extension is turned on.");
        layout->addWidget(checks);
        actions = new QWidget;
        // showAction() casts this widget's layout to QVBoxLayout, so it has to come from column()
        // and exist before the refresh() below.
        column(actions, 0);
        layout->addWidget(actions);
        // Comes last because refresh() uses the checks and `actions`. Called from a constructor,
        // the virtual function resolves to this class's own version, which is the one needed.
        refresh();
    }

    void refresh() override {
        const auto shown = state.shownSetup();
        const bool active = state.filter.extensionActive.get();
        show(extension, SetupState::extensionMark(shown.kind, active));
        show(filtering, SetupState::filteringMark(shown.kind, active));
        const auto action = SetupState::installAction(shown.kind);
        // A text belongs to a retry alone; for the other actions it stays empty and so cannot
        // cause a rebuild below.
        const auto failure = action == SetupState::InstallAction::retry ? SetupState::failureText(shown) : "";
        // The buttons are rebuilt when the action or its text changes. Two failures in a row with
        // different causes both mean a retry, yet the red line has to follow the second one. In
        // the other cases the button stays, and keeps its focus.
        if (shownAction && *shownAction == action && shownFailure == failure) return;
        shownAction = action;
        // Has to be stored before showAction() runs, which takes the text of the red line from
        // here.
        shownFailure = failure;
        showAction(action);
    }

private:
    struct Check {
        QWidget* row;
        MarkView* mark;
    };

    // `title` and `detail` are passed unlocalised and looked up here. The pointers returned own
    // nothing: the row belongs to the widget that carries `into`, and the mark to the row.
    static Check check(QVBoxLayout& into, int number, const char* title, const char* detail) {
        auto* line = new QWidget;
        auto* layout = row(10, line);
        auto* mark = new MarkView(number);
        layout->addWidget(mark, 0, Qt::AlignTop);
        auto* texts = new QWidget;
        auto* lines = column(texts, 2);
        lines->addWidget(makeText(localized(title)));
        lines->addWidget(makeText(localized(detail), TextStyle::subheadline, Tint::secondary));
        layout->addWidget(texts, 1);
        line->setAccessibleName(qText(localized(title)));
        into.addWidget(line);
        return {line, mark};
    }

    static void show(Check& check, Mark mark) {
        check.mark->set(mark);
        // The mark has no accessible name, so a granted check is announced through its row; the
        // description is cleared again when the mark is no longer done.
        check.row->setAccessibleDescription(mark == Mark::done ? qText(localized("Allowed")) : QString());
    }

    // Taking a member function lets one helper serve the three buttons; "Install Filter" and
    // "Retry" both run install().
    QPushButton* button(const char* title, void (SetupState::*action)()) {
        auto* made = new QPushButton(qText(localized(title)));
        connect(made, &QPushButton::clicked, this, [this, action] { (state.*action)(); });
        return made;
    }

    void showAction(SetupState::InstallAction action) {
        // takeAt() hands over the layout item but leaves its widget a child of `actions`, so both
        // are deleted here. With the item alone gone, the old button would stay on screen beside
        // the new one. The loop ends when takeAt() returns null.
        while (auto* item = actions->layout()->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        auto* layout = static_cast<QVBoxLayout*>(actions->layout());
        switch (action) {
            case SetupState::InstallAction::none: break;
            case SetupState::InstallAction::install:
                layout->addWidget(button("Install Filter", &SetupState::install), 0, Qt::AlignLeft);
                break;
            case SetupState::InstallAction::askAgain:
                layout->addWidget(button("Open System Settings…", &SetupState::askAgain), 0, Qt::AlignLeft);
                break;
            case SetupState::InstallAction::retry: {
                auto* failure = new QWidget;
                auto* lines = column(failure, 8);
                // Lines the failure up with the texts of the checks: 18 for the mark and 10 of
                // spacing make 28.
                lines->setContentsMargins(28, 0, 0, 0);
                lines->addWidget(makeText(shownFailure, TextStyle::body, Tint::red));
                lines->addWidget(button("Retry", &SetupState::install), 0, Qt::AlignLeft);
                layout->addWidget(failure);
                break;
            }
        }
    }

    Check extension;
    Check filtering;
    QWidget* actions;
    std::optional<SetupState::InstallAction> shownAction;
    std::string shownFailure;
};

// Step 2 once the sibling edition's settings are found.
class TransferPage final : public SetupPageView {
public:
    explicit TransferPage(SetupState& state) : SetupPageView(state) {
        auto* layout = column(this, 14);
        auto* pictures = new QWidget;
        pictures->setAccessibleName({});
        auto* pictureRow = row(20, pictures);
        pictureRow->addWidget(picture(tamselIconImage(80)));
        pictureRow->addWidget(new SymbolView("arrow.right", 22, Tint::secondary), 0, Qt::AlignVCenter);
        pictureRow->addWidget(picture(appIconImage(80)));
        layout->addWidget(pictures, 0, Qt::AlignHCenter);
        layout->addWidget(heading(localized("Fenwarden Tamsel Settings"), TextStyle::title), 0, Qt::AlignHCenter);
        layout->addWidget(centredText(localized("Fenwarden Tamsel is already in use on this device. Its lists and "
                                                "settings can be carried over to the full version.")));
        auto* list = new QWidget;
        auto* listColumn = column(list, 8);
        listColumn->setContentsMargins(0, 6, 0, 0);
        listColumn->addWidget(makeText(localized("Will Be Carried Over"), TextStyle::headline));
        auto* plate = new Plate(0.08);
        auto* rows = column(plate, 0);
        // Read once, as this page has no refresh(): a transfer that changes later needs a new
        // page. When none is stored, the rows are made from a default one, so the empty optional
        // is not dereferenced.
        const auto transfer = state.tamsel.get().value_or(TamselTransfer{});
        const auto shown = SetupState::transferRows(transfer);
        for (size_t index = 0; index < shown.size(); ++index) {
            // Lines go between rows and not above the first one, so three rows get two lines.
            if (index > 0) {
                auto* line = new QWidget;
                auto* inset = row(0, line);
                // The left inset starts the line under the titles: 12 of row margin, 20 of symbol
                // width and 10 of spacing make 42. On the right it ends at the row's own margin of
                // 12.
                inset->setContentsMargins(42, 0, 12, 0);
                inset->addWidget(divider());
                rows->addWidget(line);
            }
            rows->addWidget(transferRow(shown[index]));
        }
        listColumn->addWidget(plate);
        layout->addWidget(list);
    }

private:
    static QWidget* transferRow(const SetupState::TransferRow& shown) {
        auto* line = new QWidget;
        auto* layout = row(10, line);
        layout->setContentsMargins(12, 8, 12, 8);
        auto* symbol = new SymbolView(shown.symbol, 16, Tint::secondary);
        // The fixed width makes the titles start at the same place whatever the width of the
        // symbol.
        symbol->setFixedWidth(20);
        layout->addWidget(symbol, 0, Qt::AlignVCenter);
        auto* title = makeText(shown.title);
        keepOnOneLine(*title);
        layout->addWidget(title, 0, Qt::AlignVCenter);
        // The spacing is the least gap between title and value; the stretch takes the remaining
        // width and pushes the value to the trailing edge.
        layout->addSpacing(16);
        layout->addStretch(1);
        auto* value = makeText(shown.value, TextStyle::body, Tint::secondary);
        keepOnOneLine(*value);
        layout->addWidget(value, 0, Qt::AlignVCenter);
        line->setAccessibleName(qText(shown.title + ": " + shown.value));
        return line;
    }
};

// Step 3: white or black list, and a settings file from elsewhere.
class ModePage final : public SetupPageView {
public:
    explicit ModePage(SetupState& state) : SetupPageView(state) {
        auto* layout = column(this, 12);
        layout->addWidget(headerOf(state, SetupPage::mode));
        white = card(Policy::ListMode::allowlist, "White List");
        black = card(Policy::ListMode::blocklist, "Black List");
        layout->addWidget(white);
        layout->addWidget(black);
        auto* moving = new QWidget;
        auto* line = row(10, moving);
        auto* question = makeText(localized("Moving from another Mac?"), TextStyle::body, Tint::secondary);
        keepOnOneLine(*question);
        line->addWidget(question, 0, Qt::AlignVCenter);
        auto* restore = new QPushButton(qText(localized("Restore from File…")));
        // Inside this constructor the plain name `state` means the parameter, which the lambda
        // does not capture. `this->state` reaches the member, which is still there when the button
        // is clicked.
        connect(restore, &QPushButton::clicked, this, [this] { this->state.restoreFromFile(); });
        line->addWidget(restore, 0, Qt::AlignVCenter);
        line->addStretch(1);
        layout->addWidget(moving);
        refresh();
    }

    // Both cards are set from one value, so they cannot both be selected. A choice shows here once
    // the model holds the new mode.
    void refresh() override {
        const auto mode = state.model.listMode.get();
        white->setSelected(mode == Policy::ListMode::allowlist);
        black->setSelected(mode == Policy::ListMode::blocklist);
    }

private:
    // The detail describes the card's own mode and not the one in force, so refresh() has no text
    // to renew.
    ChoiceCard* card(Policy::ListMode mode, const char* title) {
        return new ChoiceCard(localized(title), SetupState::modeDetail(mode),
                              [this, mode] { state.chooseListMode(mode); });
    }

    ChoiceCard* white;
    ChoiceCard* black;
};

// Step 4: the programs of the secure connection.
class ConnectionPage final : public SetupPageView {
public:
    explicit ConnectionPage(SetupState& state) : SetupPageView(state) {
        auto* layout = column(this, 12);
        layout->addWidget(headerOf(state, SetupPage::connection));
        layout->addWidget(makeText(localizedFormat(
            "Programs of the secure connection connect to their servers directly. %@ lets such connections through "
            "only for the programs allowed at this step. The list is made by technical signs and may include other "
            "programs. Allow only those through which you set up the secure connection.",
            product)));
        layout->addWidget(makeText(localized("Found on This Device"), TextStyle::headline));
        list = new ScrollingPlate(programListMost);
        layout->addWidget(list);
        layout->addWidget(makeText(localized("If the program you need isn't on the list, set up the secure "
                                             "connection through it, and it will appear here. The system's built-in "
                                             "connections appear on the list after their first use."),
                                   TextStyle::body, Tint::secondary));
        warning = new Warning(localized("The white list takes effect once a connection is chosen."),
                              textFont(TextStyle::body));
        // The warning gets its parent here, before refresh() calls setVisible(). Showing a widget
        // that has no parent would open it as a window of its own.
        layout->addWidget(warning);
        refresh();
    }

    void refresh() override {
        // Set ahead of the early return, since the warning can change while the lines stay the
        // same.
        warning->setVisible(state.showsConnectionWarning());
        auto lines = state.programLines();
        // `filled` tells the first pass from later ones: an empty result would equal the still
        // empty `shown`, and the plate would be left without content. Later on, equal lines leave
        // the rows alone, which also keeps the scroll position, as new content starts at the top.
        if (filled && lines == shown) return;
        filled = true;
        shown = std::move(lines);
        auto* content = new QWidget;
        auto* rows = column(content, 0);
        for (const auto& line : shown) {
            auto* padded = new QWidget;
            auto* pad = row(0, padded);
            pad->setContentsMargins(10, 6, 10, 6);
            // A line without a program is a note, so its `note` and `searching` are read in that
            // case only.
            if (line.item) {
                pad->addWidget(new SecureConnectionRow(*line.item, state.model, programIcon));
            } else {
                pad->addWidget(new ProgramListNote(line.note, line.searching, programIcon));
            }
            rows->addWidget(padded);
            if (line.divider) {
                auto* holder = new QWidget;
                row(0, holder)->addWidget(divider());
                // Has to follow row(), which clears the margins. The inset of 44 reaches past the
                // row's margin and the icon size together, 10 + 24 = 34.
                holder->layout()->setContentsMargins(44, 0, 0, 0);
                rows->addWidget(holder);
            }
        }
        // The scroll area stretches its content to the viewport; this takes up the spare height,
        // so that the rows stay together at the top.
        rows->addStretch(1);
        list->setContent(content);
    }

private:
    ScrollingPlate* list;
    Warning* warning;
    std::vector<SetupState::ProgramLine> shown;
    bool filled = false;
};

// Step 5: who routes the listed sites.
class RoutePage final : public SetupPageView {
public:
    explicit RoutePage(SetupState& state) : SetupPageView(state) {
        auto* layout = column(this, 12);
        layout->addWidget(headerOf(state, SetupPage::route));
        byList = new ChoiceCard(FilterTab::byListTitle(product), SetupState::routeDetail(state.model.listMode.get()),
                                [this] { this->state.setSplitRoutes(true); });
        byProgram = new ChoiceCard(localized("The Program of the Secure Connection"),
                                   localizedFormat("Routes are set in the settings of the program of the secure "
                                                   "connection. %@ only allows and blocks connections by the list.",
                                                   product),
                                   [this] { this->state.setSplitRoutes(false); });
        layout->addWidget(byList);
        layout->addWidget(byProgram);
        layout->addWidget(makeText(localized("This choice is also in Settings, on the Filter tab."), TextStyle::body,
                                   Tint::secondary));
        refresh();
    }

    void refresh() override {
        // One flag drives both cards, so exactly one is selected. The first card's detail is set
        // again below because its wording depends on the list mode, which may have changed since
        // the page was made.
        const bool split = state.model.splitRoutes.get();
        byList->setDetail(SetupState::routeDetail(state.model.listMode.get()));
        byList->setSelected(split);
        byProgram->setSelected(!split);
    }

private:
    ChoiceCard* byList;
    ChoiceCard* byProgram;
};

// Step 6: the list of the mode in force.
class ListsPage final : public SetupPageView {
public:
    explicit ListsPage(SetupState& state) : SetupPageView(state) {
        auto* layout = column(this, 12);
        header = headerOf(state, SetupPage::lists);
        layout->addWidget(header);
        detail = makeText(SetupState::listDetail(state.model.listMode.get()));
        layout->addWidget(detail);
        auto* addRow = new QWidget;
        auto* addColumn = column(addRow, 4);
        field = new AddField({.label = localized("Address"),
                              .prompt = localized("example.com or 203.0.113.0/24"),
                              .button = localized("Add")},
                             [this] { this->state.addEntry(); });
        // Filled before the signal is connected, so that the stored text is not written back to
        // the state on arrival. An address left in newEntry is therefore in the field again when
        // the page is made anew.
        field->setText(state.newEntry.get());
        // Typing reaches newEntry at once, so addEntry() needs no argument: the state already
        // holds the text.
        connect(&field->field(), &QLineEdit::textChanged, this,
                [this](const QString& text) { this->state.newEntry = text.toStdString(); });
        addColumn->addWidget(field);
        note = new AddNote;
        addColumn->addWidget(note);
        layout->addWidget(addRow);
        list = new ScrollingPlate(entryListMost);
        layout->addWidget(list);
        layout->addWidget(makeText(localized("The lists can be changed later in the settings."), TextStyle::body,
                                   Tint::secondary));
        refresh();
    }

    void refresh() override {
        const auto mode = state.model.listMode.get();
        header->set(state.pageSymbol(SetupPage::lists), state.pageHeading(SetupPage::lists));
        detail->setText(qText(SetupState::listDetail(mode)));
        // The comparison ends the round trip: after typing, both texts are equal and the field is
        // left alone. Setting the text of a line edit moves its cursor to the end, which would
        // disturb typing in the middle. When the state changes newEntry itself, the two differ and
        // the field follows.
        if (field->text() != state.newEntry.get()) field->setText(state.newEntry.get());
        note->show(state.added.get());
        auto rows = state.entryRows();
        // The parts above are renewed at each refresh; the rows are rebuilt only when they differ.
        // `filled` forces the first build, without which an empty list would not get its message.
        if (filled && rows == shown) return;
        filled = true;
        shown = std::move(rows);
        showRows();
    }

    AddField& addField() { return *field; }

private:
    void showRows() {
        auto* content = new QWidget;
        auto* rows = column(content, 0);
        rows->setContentsMargins(10, listPadding, 10, listPadding);
        // The message is at least one row tall, and `count` below takes an empty list as one row,
        // so the plate keeps room for it.
        if (shown.empty()) {
            auto* empty = makeText(localized("Added addresses appear here."), TextStyle::body, Tint::secondary);
            empty->setMinimumHeight(entryRowHeight);
            rows->addWidget(empty);
        }
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // Gives the fixed-width font the size of the body text. pointSizeF() is -1 for a font
        // sized in pixels, and then the system font keeps its own size.
        if (const double points = textFont(TextStyle::body).pointSizeF(); points > 0) mono.setPointSizeF(points);
        for (const auto& entry : shown) {
            // Eliding in the middle keeps both the beginning and the end of a long address
            // readable.
            auto* text = new ElidedLabel(entry.readable, Qt::ElideMiddle);
            text->setFont(mono);
            // The callback keeps its own copy, because `entry` refers into `shown`, which a later
            // refresh replaces.
            const std::string value = entry.value;
            auto* shownRow = new EditableRow(entry.first, [this, value] { state.removeEntry(value); }, text);
            shownRow->setFixedHeight(entryRowHeight);
            shownRow->setAccessibleName(qText(entry.readable));
            rows->addWidget(shownRow);
        }
        rows->addStretch(1);
        // Three entries need 3 * 28 + 2 * 2 + 2 = 90 and are shown in full. Five need 146; six
        // need 174, which is over the limit of 150, so the list scrolls from the sixth entry on.
        const int count = std::max<int>(1, int(shown.size()));
        // A little room beyond the rows, so that a list that fits shows no scroll bar.
        list->setContent(content, count * entryRowHeight + 2 * listPadding + 2);
    }

    PageHeader* header;
    QLabel* detail;
    AddField* field;
    AddNote* note;
    ScrollingPlate* list;
    std::vector<SetupState::EntryRow> shown;
    bool filled = false;
};

// The switch writes straight into the published field and holds it by reference, so the field must
// outlive the line; the callers pass fields of the state's model. `field.get()` gives the starting
// position only. Later changes reach the switch through setOn() in the page's refresh().
SwitchLine* switchRow(const std::string& title, const std::string& detail, platform::Published<bool>& field) {
    auto* line = new SwitchLine({.title = title, .detail = detail}, field.get(), [&field](bool on) { field = on; });
    line->control().setAccessibleDescription(qText(detail));
    return line;
}

// Step 7: traffic statistics.
class StatisticsPage final : public SetupPageView {
public:
    explicit StatisticsPage(SetupState& state) : SetupPageView(state) {
        auto* layout = column(this, 16);
        layout->addWidget(headerOf(state, SetupPage::statistics));
        layout->addWidget(makeText(localized("Traffic counting is optional. The data is kept only on this device.")));
        traffic = switchRow(localized("Traffic statistics"),
                            localized("Each program's traffic is counted separately for the direct and the secure "
                                      "connection."),
                            state.model.trafficStatistics);
        layout->addWidget(traffic);
        addresses = switchRow(localized("Addresses"),
                              localized("For each program, the addresses it connected to are counted."),
                              state.model.addressStatistics);
        auto* indented = new QWidget;
        auto* indent = row(0, indented);
        indent->setContentsMargins(20, 0, 0, 0);
        indent->addWidget(addresses);
        layout->addWidget(indented);
        layout->addWidget(new Note(localized("These options are also in Settings, on the Statistics tab.")));
        refresh();
    }

    void refresh() override {
        traffic->setOn(state.model.trafficStatistics.get());
        addresses->setOn(state.model.addressStatistics.get());
        // Position and availability are set apart from each other, so a disabled switch still
        // shows the stored choice.
        addresses->setEnabled(state.addressesEnabled());
    }

private:
    SwitchLine* traffic;
    SwitchLine* addresses;
};

// Step 8: start at login and notifications.
class LaunchPage final : public SetupPageView {
public:
    explicit LaunchPage(SetupState& state) : SetupPageView(state) {
        auto* layout = column(this, 16);
        layout->addWidget(headerOf(state, SetupPage::launch));
        login = switchRow(localized("Open at login"),
                          localized("The filter works at the system level. The menu bar icon and notifications are "
                                    "available while the program is open."),
                          state.model.openAtLogin);
        notices = switchRow(localized("Show Notifications"),
                            localizedFormat("%@ reports drops of the secure connection, the programs it finds and "
                                            "other events that need attention.",
                                            product),
                            state.model.showNotifications);
        layout->addWidget(login);
        layout->addWidget(notices);
        refresh();
    }

    // Reads both fields again, so a value changed outside this page shows here too.
    void refresh() override {
        login->setOn(state.model.openAtLogin.get());
        notices->setOn(state.model.showNotifications.get());
    }

private:
    SwitchLine* login;
    SwitchLine* notices;
};

// The application's icon with the completion badge at its top-trailing corner.
class BadgedIcon final : public QWidget {
public:
    BadgedIcon() {
        // Comes to 119 on each side, which has to hold the icon and the part of the badge that
        // reaches beyond it.
        setFixedSize(96 + 6 + 17, 96 + 6 + 17);
        setAccessibleName({});
    }
    void setPaused(bool now) {
        paused = now;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // `top` comes to 17 and the icon's left edge to 17 - 6 = 11, so the icon covers 11 to 107
        // across and 17 to 113 down.
        const int top = 6 + 17 - 6;
        painter.drawPixmap(QPoint(17 - 6, top), appIconImage(96));
        // The badge's centre sits on the icon's corner, moved 6 right and 6 up.
        const QPointF centre(17 - 6 + 96 + 6 - 15, top - 6 + 15);
        // The centre comes to (98, 26). The white disc of radius 17 spans 81 to 115 across and 9
        // to 43 down, the 30-pixel symbol 83 to 113 and 11 to 41, which leaves 2 of white around
        // the symbol's box. A larger badge or offset needs a larger widget, or it is cut off at
        // the edge.
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawEllipse(centre, 17, 17);
        // The symbol's glyph is cut out of its circle, so the white shows through it.
        const QColor circle = paused ? QColor(0x8e, 0x8e, 0x93) : QColor(0x34, 0xc7, 0x59);
        const char* glyph = paused ? "pause.circle.fill" : "checkmark.circle.fill";
        painter.drawPixmap(QPointF(centre.x() - 15, centre.y() - 15), Symbols::image(glyph, 30, {circle}));
    }

private:
    bool paused = false;
};

// Step 9: the summary and the way back to the connection page.
class CompletePage final : public SetupPageView {
public:
    explicit CompletePage(SetupState& state) : SetupPageView(state) {
        auto* layout = column(this, 14);
        layout->setContentsMargins(0, 12, 0, 0);
        icon = new BadgedIcon;
        layout->addWidget(icon, 0, Qt::AlignHCenter);
        layout->addWidget(heading(localized("Setup Complete"), TextStyle::title), 0, Qt::AlignHCenter);
        // Starts empty, as refresh() gives it its text before the constructor ends.
        sentence = centredText("");
        layout->addWidget(sentence);
        choose = new QPushButton(qText(localized("Choose Connection…")));
        connect(choose, &QPushButton::clicked, this, [this] { this->state.chooseConnection(); });
        layout->addWidget(choose, 0, Qt::AlignHCenter);
        refresh();
    }

    void refresh() override {
        const auto completion = state.completion();
        // paused() holds for waiting and for yielded, so the badge is grey in both, while the
        // button below is offered for waiting alone.
        icon->setPaused(SetupState::paused(completion));
        sentence->setText(qText(SetupState::completionText(completion)));
        choose->setVisible(completion == SetupState::Completion::waiting);
    }

private:
    BadgedIcon* icon;
    QLabel* sentence;
    QPushButton* choose;
};

}  // namespace

// The new page has no parent, so the caller takes charge of it, for example by adding it to a
// layout. The choice is made from the state at this moment and a page never turns into another, so
// a change of step needs a new call. The state must outlive the page, whose callbacks use it.
SetupPageView* makeSetupPage(SetupState& state) {
    // Asked first, because the carry-over page stands in for a numbered step and has no SetupPage
    // value of its own; the switch below could not tell it apart.
    if (state.showsTransfer()) return new TransferPage(state);
    switch (state.currentPage()) {
        case SetupPage::about: return new AboutPage(state);
        case SetupPage::install: return new InstallPage(state);
        case SetupPage::mode: return new ModePage(state);
        case SetupPage::connection: return new ConnectionPage(state);
        case SetupPage::route: return new RoutePage(state);
        case SetupPage::lists: return new ListsPage(state);
        case SetupPage::statistics: return new StatisticsPage(state);
        case SetupPage::launch: return new LaunchPage(state);
        case SetupPage::complete: return new CompletePage(state);
    }
    // Reached only by a value outside the enumeration. As the switch has no default case, a
    // compiler can warn when a page is added to the enumeration but not here.
    return new AboutPage(state);
}

}  // namespace fenwarden
