/*
 * Draws a problem report form as one window with three stacked parts, of which the form's phase
 * shows one. Input goes one way: widget signals write to the form or call it, and don't change the
 * view themselves. The form's changes come back through refresh(), which copies fields, phase and
 * the report sheet's state into the widgets and then fits the height. Because the same widgets are
 * both written and listened to, the copying compares values or blocks signals, so that a refresh
 * doesn't feed back into the form.
 */
#include "Fenwarden/SupportReport/Views/SupportView.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Core/ProductSite.h"
#include "Fenwarden/PlatformUI/DialogKeys.h"
#include "Fenwarden/PlatformUI/MainMenu.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "Fenwarden/PlatformUI/Symbols.h"
#include "Fenwarden/SupportReport/Views/ConsentLabel.h"
#include "Fenwarden/SupportReport/Views/ReportSheet.h"
#include "Fenwarden/SupportReport/Views/TextField.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

using Step = SupportForm::Phase::Step;

constexpr int viewWidth = 480;
constexpr int viewMargin = 20;
constexpr int partSpacing = 16;
constexpr int labelSpacing = 6;
constexpr int editorHeight = 160;
constexpr int signSize = 30;
constexpr int signColumn = 36;
constexpr int checkIndent = 20;

QPushButton* button(std::string_view key) { return new QPushButton(qText(platform::localized(key))); }

QLabel* medium(std::string_view key) {
    QLabel* label = makeText(platform::localized(key));
    QFont font = label->font();
    font.setWeight(QFont::Medium);
    label->setFont(font);
    return label;
}

// A caption over its control, `labelSpacing` apart.
QWidget* captioned(QLabel* caption, QWidget* control) {
    auto* pair = new QWidget;
    auto* column = new QVBoxLayout(pair);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(labelSpacing);
    column->addWidget(caption);
    column->addWidget(control);
    return pair;
}

QHBoxLayout* row(QWidget* owner, int spacing) {
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// A button drawn as a link: its title alone, in the palette's link colour.
class LinkButton final : public QPushButton {
public:
    using QPushButton::QPushButton;

    // The title's size plus 4 by 6 pixels, without the room a style adds for a button frame: a
    // title of 80 by 15 gives 84 by 21.
    QSize sizeHint() const override { return fontMetrics().size(Qt::TextSingleLine, text()) + QSize(4, 6); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // The base painting is not called, so nothing of the style's button appears, and the focus
    // frame has to be drawn here for keyboard users.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(isEnabled() ? palette().color(QPalette::Link)
                                   : palette().color(QPalette::Disabled, QPalette::WindowText));
        painter.drawText(rect(), Qt::AlignCenter, text());
        if (!hasFocus()) return;
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
};

// The green sign of a sent message, greener on a dark background, as the
// system's green is.
class SentSign final : public QWidget {
public:
    SentSign() {
        setFixedSize(signSize, signSize);
        setAccessibleName({});
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // Lightness runs from 0 to 255, so the middle divides dark from light: a window of #202020
        // has 32 and gets the brighter green. It is read at each painting and follows a theme
        // change.
        const bool dark = palette().color(QPalette::Window).lightness() < 128;
        const QColor green = dark ? QColor(0x30, 0xd1, 0x58) : QColor(0x28, 0xa7, 0x45);
        QPainter(this).drawPixmap(0, 0, Symbols::image("checkmark.circle.fill", signSize, {green}));
    }
};

// The sign in its column and the texts beside it, aligned at the top.
QWidget* signedColumn(QWidget* sign, const std::vector<QWidget*>& texts) {
    // The 30 pixel sign is centred in a column of 36, leaving 3 on each side, and the texts start
    // at 36 + 16 = 52. The words take all remaining width, so long texts wrap there and the sign's
    // column keeps its size.
    auto* host = new QWidget;
    QHBoxLayout* layout = row(host, partSpacing);
    layout->setAlignment(Qt::AlignTop);
    auto* column = new QWidget;
    column->setFixedWidth(signColumn);
    auto* centring = new QVBoxLayout(column);
    centring->setContentsMargins(0, 0, 0, 0);
    centring->addWidget(sign, 0, Qt::AlignHCenter | Qt::AlignTop);
    layout->addWidget(column, 0, Qt::AlignTop);
    auto* words = new QWidget;
    auto* stack = new QVBoxLayout(words);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    for (QWidget* text : texts) stack->addWidget(text);
    layout->addWidget(words, 1, Qt::AlignTop);
    return host;
}

}  // namespace

// The three parts are all built before refresh() runs, since it touches widgets of each of them.
// modelRefresh is the last member: it is constructed before these pointers are set, so its
// callback must not run until a later turn, and it is destroyed before the other members.
SupportView::SupportView(SupportForm& form, QWidget* parent)
    : QWidget(parent), form(form), modelRefresh(form, [this] { refresh(); }) {
    setWindowTitle(qText(platform::localized("Report a Problem")));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(viewMargin, viewMargin, viewMargin, viewMargin);
    layout->setSpacing(0);
    editing = makeForm();
    sent = makeConfirmation();
    failed = makeFailure();
    for (QWidget* part : {editing, sent, failed}) layout->addWidget(part);
    // CustomizeWindowHint turns off the default window decorations, so only the title and the
    // close button named here remain, without minimize or maximize.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    attachMainMenu(*this);
    setFixedWidth(viewWidth);
    refresh();
}

QWidget* SupportView::makeForm() {
    auto* part = new QWidget;
    auto* column = new QVBoxLayout(part);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Holds everything that is locked during sending. The button row is added to the outer column
    // instead, so Cancel can still be pressed then.
    upper = new QWidget;
    auto* items = new QVBoxLayout(upper);
    items->setContentsMargins(0, 0, 0, 0);
    items->setSpacing(partSpacing);

    message = new QPlainTextEdit;
    // Without this, Tab would be typed into the text and keyboard users could not leave the
    // editor.
    message->setTabChangesFocus(true);
    message->setAccessibleName(qText(platform::localized("Description of the problem")));
    messageField = new TextField(message, QMargins(4, 6, 4, 6));
    messageField->setFixedHeight(editorHeight);
    // showPhase() casts this effect back to its type to dim the field, so it must stay a
    // QGraphicsOpacityEffect and stay installed.
    messageField->setGraphicsEffect(new QGraphicsOpacityEffect(messageField));
    items->addWidget(captioned(medium("Description of the problem"), messageField));
    // textChanged also fires when the program sets the text, so showFields() has to block signals
    // when it writes to the editor.
    connect(message, &QPlainTextEdit::textChanged, this, [this] { this->form.setMessage(message->toPlainText().toStdString()); });

    email = new QLineEdit;
    email->setPlaceholderText(qText(platform::localized("Optional")));
    email->setAccessibleName(qText(platform::localized("Email address")));
    // textEdited fires for the user's edits only, so showFields() can call setText() here without
    // blocking signals.
    connect(email, &QLineEdit::textEdited, this, [this](const QString& text) { this->form.setEmail(text.toStdString()); });
    auto* address = new QWidget;
    auto* addressColumn = new QVBoxLayout(address);
    addressColumn->setContentsMargins(0, 0, 0, 0);
    addressColumn->setSpacing(4);
    addressColumn->addWidget(email);
    hint = makeText(platform::localized("Used only to answer this message."), TextStyle::callout, Tint::secondary);
    // Shares its place with the hint: showFields() shows exactly one of the two.
    error = new ErrorText(platform::localized("The email address is incorrect."));
    addressColumn->addWidget(hint);
    addressColumn->addWidget(error);
    items->addWidget(captioned(medium("Email address"), address));

    auto* reportPart = new QWidget;
    auto* reportColumn = new QVBoxLayout(reportPart);
    reportColumn->setContentsMargins(0, 0, 0, 0);
    reportColumn->setSpacing(4);
    auto* reportRow = new QWidget;
    QHBoxLayout* reportLine = row(reportRow, 10);
    attach = new QCheckBox(qText(platform::localized("Attach the technical report")));
    connect(attach, &QCheckBox::toggled, this, [this](bool on) { this->form.attachReport = on; });
    showReport = new LinkButton(qText(platform::localized("Show Report…")));
    showReport->setCursor(Qt::PointingHandCursor);
    // Only sets the flag. The sheet itself is opened by showSheet() in the refresh that follows.
    connect(showReport, &QPushButton::clicked, this, [this] { this->form.showingReport = true; });
    reportLine->addWidget(attach);
    reportLine->addWidget(showReport);
    reportLine->addStretch(1);
    reportColumn->addWidget(reportRow);
    QLabel* reportNote = makeText(platform::localized("The report includes information about the program, the system "
                                                      "and the filter's operation, including the latest blocked "
                                                      "connections."),
                                  TextStyle::callout, Tint::secondary);
    reportNote->setContentsMargins(checkIndent, 0, 0, 0);
    reportColumn->addWidget(reportNote);
    items->addWidget(reportPart);

    auto* consentRow = new QWidget;
    QHBoxLayout* consentLine = row(consentRow, 4);
    // The box has no text of its own. ConsentLabel stands in for the title, gives the box its
    // accessible name and toggles it when clicked, so the box must exist before the label.
    consent = new QCheckBox;
    connect(consent, &QCheckBox::toggled, this, [this](bool on) { this->form.consent = on; });
    consentLabel = new ConsentLabel(SupportForm::consentLabel(), form.consentPage(), *consent);
    consentLine->addWidget(consent, 0, Qt::AlignTop);
    consentLine->addWidget(consentLabel, 1);
    items->addWidget(consentRow);
    column->addWidget(upper);
    column->addSpacing(partSpacing + 4);

    auto* buttons = new QWidget;
    QHBoxLayout* buttonRow = row(buttons, 8);
    progress = new QWidget;
    QHBoxLayout* progressRow = row(progress, 8);
    auto* spinner = new QProgressBar;
    // An empty range from 0 to 0 makes QProgressBar show a busy animation instead of a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 8);
    progressRow->addWidget(spinner);
    progressRow->addWidget(makeText(platform::localized("Sending…"), TextStyle::body, Tint::secondary));
    buttonRow->addWidget(progress);
    buttonRow->addStretch(1);
    cancel = button("Cancel (dialog)");
    send = button("Send");
    connect(cancel, &QPushButton::clicked, this, [this] { this->form.close(); });
    connect(send, &QPushButton::clicked, this, [this] { this->form.submit(); });
    buttonRow->addWidget(cancel);
    buttonRow->addWidget(send);
    column->addWidget(buttons);
    return part;
}

QWidget* SupportView::makeConfirmation() {
    auto* part = new QWidget;
    auto* column = new QVBoxLayout(part);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(partSpacing);
    column->addWidget(signedColumn(new SentSign, {makeText(platform::localized("Message sent"), TextStyle::headline),
                                                  makeText(platform::localized("Thank you for your feedback."),
                                                           TextStyle::body, Tint::secondary)}));
    auto* buttons = new QWidget;
    QHBoxLayout* buttonRow = row(buttons, 8);
    buttonRow->addStretch(1);
    done = button("Done");
    connect(done, &QPushButton::clicked, this, [this] { this->form.close(); });
    buttonRow->addWidget(done);
    column->addWidget(buttons);
    return part;
}

QWidget* SupportView::makeFailure() {
    auto* part = new QWidget;
    auto* column = new QVBoxLayout(part);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(partSpacing);
    // Empty until showPhase() fills in the text for the failure at hand.
    failure = makeText({});
    QLabel* elsewhere = makeText(platform::localizedFormat(platform::localized("The message can also be sent to %@."),
                                                           supportAddress()),
                                 TextStyle::body, Tint::secondary);
    elsewhere->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(signedColumn(new CautionSign(nullptr, signSize),
                                   {makeText(platform::localized("Message not sent"), TextStyle::headline), failure,
                                    elsewhere}));
    auto* buttons = new QWidget;
    QHBoxLayout* buttonRow = row(buttons, 8);
    copy = button("Copy Report");
    back = button("Back");
    retry = button("Retry");
    allow = button("Allow and Send");
    connect(copy, &QPushButton::clicked, this, [this] { this->form.copyReport(); });
    connect(back, &QPushButton::clicked, this, [this] { this->form.back(); });
    // Retry takes the same path as Send, with whatever the form holds at that moment.
    connect(retry, &QPushButton::clicked, this, [this] { this->form.submit(); });
    connect(allow, &QPushButton::clicked, this, [this] { this->form.allowAndSend(); });
    buttonRow->addWidget(copy);
    buttonRow->addSpacing(8);
    buttonRow->addStretch(1);
    for (QPushButton* each : {back, retry, allow}) buttonRow->addWidget(each);
    column->addWidget(buttons);
    return part;
}

// The height comes last, because it depends on which parts, hints and texts the earlier steps have
// shown.
void SupportView::refresh() {
    showFields();
    showPhase();
    showSheet();
    fitHeight();
}

void SupportView::showFields() {
    // Only a text the form changed itself (a cut at the limit, a sent
    // report) is put back, so typing keeps its cursor.
    if (message->toPlainText().toStdString() != form.message()) {
        // Without the blocker, textChanged would pass the text straight back to the form in the
        // middle of its own refresh.
        const QSignalBlocker quiet(message);
        message->setPlainText(qText(form.message()));
        // setPlainText() puts the cursor at the start; moving it to the end lets the user type on
        // after a text was cut.
        message->moveCursor(QTextCursor::End);
    }
    // The comparison keeps the cursor in place: after an ordinary keystroke both texts agree and
    // the field is left alone.
    if (email->text().toStdString() != form.email()) email->setText(qText(form.email()));
    hint->setVisible(!form.emailInvalid);
    error->setVisible(form.emailInvalid);
    for (auto [box, value] : {std::pair{attach, form.attachReport.get()}, std::pair{consent, form.consent.get()}}) {
        // setChecked() emits toggled when the value changes, which would write to the form again.
        // The blocker lasts for one pass of the loop, so it covers one box at a time.
        const QSignalBlocker quiet(box);
        box->setChecked(value);
    }
}

void SupportView::showPhase() {
    const SupportForm::Phase phase = form.phase;
    const bool sending = phase.step == Step::sending;
    // Editing and sending share one part: sending keeps the form in view but disables its fields,
    // dims the message and shows the progress row.
    editing->setVisible(phase.step == Step::editing || sending);
    sent->setVisible(phase.step == Step::sent);
    failed->setVisible(phase.step == Step::failed);
    // Disabling the container reaches all its children, including the consent label, which then
    // redraws its link in the disabled colour.
    upper->setEnabled(!sending);
    static_cast<QGraphicsOpacityEffect*>(messageField->graphicsEffect())->setOpacity(sending ? 0.5 : 1.0);
    progress->setVisible(sending);
    send->setEnabled(form.canSend());
    // Set only for a failed phase; in other phases the old text stays in the label, hidden with
    // its part.
    if (phase.step == Step::failed) failure->setText(qText(SupportForm::failureText(phase.failure)));
    // Allow and Retry exclude each other. A blocked failure offers Back and Allow and Send, any
    // other Back and Retry. defaultButton() relies on this visibility.
    const bool blocked = phase.step == Step::failed && phase.failure == SupportForm::Failure::blocked;
    allow->setVisible(blocked);
    retry->setVisible(!blocked);
}

void SupportView::showSheet() {
    // Brings the sheet into line with the flag and does nothing when they already agree, so
    // repeated refreshes don't open a second one. The text is taken once, on opening; later
    // changes to the form don't reach an open sheet. The QPointer becomes null on deletion, so the
    // next opening builds a new sheet with a new report.
    if (form.showingReport && !sheet) {
        sheet = new ReportSheet(form.report(true), [this] { form.showingReport = false; }, this);
        // open() returns at once, unlike exec(), so the refresh goes on while the sheet is shown.
        sheet->open();
    } else if (!form.showingReport && sheet) {
        // A later turn than the sheet's own buttons: nothing of it runs now.
        delete sheet.data();
    }
}

void SupportView::fitHeight() {
    QLayout* content = layout();
    // Parts may just have been shown or hidden; activating the layout first makes it measure the
    // current ones. Hidden parts take no room.
    content->activate();
    // Wrapped labels need more height the narrower they are, so the height is asked for at the
    // fixed width of 480, margins included. The plain size hint serves only when nothing in the
    // layout depends on width.
    setFixedHeight(content->hasHeightForWidth() ? content->totalHeightForWidth(viewWidth)
                                                : content->totalSizeHint().height());
}

// Return while sending still maps to Send, whose enabled state showPhase() takes from canSend().
QPushButton* SupportView::defaultButton() const {
    switch (form.phase.get().step) {
    case Step::editing:
    case Step::sending: return send;
    case Step::sent: return done;
    // isVisibleTo() tells whether the button would show within its part, even while the window is
    // hidden; isVisible() would then be false and choose Retry for a blocked failure.
    case Step::failed: return allow->isVisibleTo(failed) ? allow : retry;
    }
    return nullptr;
}

QPushButton* SupportView::escapeButton() const {
    switch (form.phase.get().step) {
    case Step::editing:
    case Step::sending: return cancel;
    // The confirmation has no cancel button, only Done, which is the default one.
    case Step::sent: return nullptr;
    case Step::failed: return back;
    }
    return nullptr;
}

// The buttons are looked up at each key press, so they follow the form's current phase. Keys not
// taken go to QWidget, which lets them travel on to a parent.
void SupportView::keyPressEvent(QKeyEvent* event) {
    if (!pressDialogButton(*event, defaultButton(), escapeButton())) QWidget::keyPressEvent(event);
}

}  // namespace fenwarden
