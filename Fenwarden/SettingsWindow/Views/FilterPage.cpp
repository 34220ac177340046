/*
 * Builds the controls for list mode, route choice and two further checks, and keeps them in step
 * with the model. User input goes one way: a click writes a model value or asks the actions object
 * to switch the mode. Display goes the other way: refresh() reads the model and sets texts, marks
 * and switches from it. A route option therefore doesn't decide for itself whether it is chosen,
 * but shows what it was last given. The page's constructor ends with refresh(), which fills the
 * labels that were created empty.
 */
#include "Fenwarden/SettingsWindow/Views/FilterPage.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/LimitsButton.h"
#include "Fenwarden/Controls/Views/Line.h"
#include "Fenwarden/Controls/Views/Page.h"
#include "Fenwarden/Controls/Views/SwitchLine.h"
#include "Fenwarden/Core/SettingsPage.h"
#include "Fenwarden/Core/UIActions.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "Fenwarden/PlatformUI/Symbols.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

using Mode = Policy::ListMode;

constexpr int markSize = 15;

// The radio mark, drawn from the symbols in the accent colour when chosen.
class RadioMark final : public QToolButton {
public:
    explicit RadioMark(QWidget* parent) : QToolButton(parent) {
        setCheckable(true);
        setAutoRaise(true);
        // The extra 6 leaves a margin of 3 on each side of the symbol, matching the offset in
        // paintEvent() and leaving space for the focus ring.
        setFixedSize(markSize + 6, markSize + 6);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const bool chosen = isChecked();
        // A chosen mark that is disabled loses the accent colour but keeps its filled symbol, so
        // the choice can still be read.
        const QColor colour = tintColour(palette(), chosen && isEnabled() ? Tint::accent : Tint::secondary);
        painter.drawPixmap(3, 3, Symbols::image(chosen ? "largecircle.fill.circle" : "circle", markSize, {colour}));
        if (hasFocus()) {
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(palette().color(QPalette::Highlight), 1));
            painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        }
    }
};

// Skips equal texts, so a refresh that changes nothing causes no new layout or repaint of the
// label.
void setText(QLabel& label, const std::string& text) {
    if (label.text() != qText(text)) label.setText(qText(text));
}

SwitchLine::Texts switchTexts(const FilterTab::SwitchTexts& texts) { return {texts.title, texts.detail, texts.limits}; }

}  // namespace

RouteOption::RouteOption(std::function<void()> given, QWidget* parent) : QWidget(parent), choose(std::move(given)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    radio = new RadioMark(this);
    // Qt toggles a checkable button before it emits clicked, so the mark is first put back to the
    // state last shown. Clicking an unchosen mark sets it to checked, this line unchecks it, and
    // it fills once show() arrives with the new choice. Clicking the chosen mark can't clear it
    // for the same reason.
    connect(radio, &QAbstractButton::clicked, this, [this] {
        radio->setChecked(chosen);
        choose();
    });
    row->addWidget(radio, 0, Qt::AlignTop);
    auto* stack = new QVBoxLayout;
    stack->setSpacing(3);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    title = makeText({}, TextStyle::body, Tint::primary, this);
    title->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    titleRow->addWidget(title);
    limitsButton = new LimitsButton({}, this);
    limitsButton->hide();
    titleRow->addWidget(limitsButton, 0, Qt::AlignVCenter);
    titleRow->addStretch(1);
    stack->addLayout(titleRow);
    detail = new Note({}, this);
    stack->addWidget(detail);
    row->addLayout(stack, 1);
}

// The one place where "chosen" changes. It is stored before the rest, since the click handler and
// tapText() rely on it until the next call.
void RouteOption::show(const RouteOptionContent& content) {
    chosen = content.chosen;
    setText(*title, content.title);
    keepOnOneLine(*title);
    setText(*detail, content.detail);
    radio->setChecked(chosen);
    radio->setAccessibleName(qText(content.title));
    radio->setAccessibleDescription(chosen ? QStringLiteral("selected") : QString());
    if (content.limits) limitsButton->setText(*content.limits);
    limitsButton->setVisible(content.limits.has_value());
    showEnabled();
    radio->update();
}

void RouteOption::tapText() {
    if (textTapChooses(isEnabled(), chosen)) choose();
}

// Presses on the labels reach this widget because a plain QLabel ignores them and Qt passes them
// on to the parent. A left press on the mark is taken by the button and goes through its clicked
// signal instead, so it doesn't choose twice.
void RouteOption::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    tapText();
}

// Qt also sends this event when a parent widget is enabled or disabled, so the title's tint
// follows without a call to show().
void RouteOption::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) showEnabled();
    QWidget::changeEvent(event);
}

void RouteOption::showEnabled() { setTint(*title, isEnabled() ? Tint::primary : Tint::secondary); }

FilterPage::FilterPage(UIModel& model, QWidget* parent)
    : QWidget(parent), model(model), modelRefresh(model, [this] { refresh(); }) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new Page(this);
    layout->addWidget(page);

    auto* mode = new Box({.title = platform::localized("Mode")});
    auto* modeRow = new QWidget;
    auto* modeRows = new QVBoxLayout(modeRow);
    modeRows->setContentsMargins(0, 0, 0, 0);
    modeRows->setSpacing(4);
    auto* line = new Line(Qt::AlignVCenter);
    modeLabel = makeText({}, TextStyle::body, Tint::primary);
    modeLabel->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    changeButton = new QPushButton(qText(platform::localized("Change Mode…")));
    connect(changeButton, &QPushButton::clicked, this, [this] {
        // The target mode is worked out at the time of the click, from the mode then in force. The
        // label isn't touched here; it follows when the model's mode changes. If the actions
        // object is gone, lock() gives null and the click does nothing.
        const Mode other = this->model.listMode.get() == Mode::allowlist ? Mode::blocklist : Mode::allowlist;
        if (auto actions = this->model.actions.lock()) actions->switchListMode(other);
    });
    line->add(modeLabel).addSpace(16).add(changeButton);
    modeRows->addWidget(line);
    modeNote = new Note({});
    modeRows->addWidget(modeNote);
    mode->addRow(modeRow);
    page->add(mode);

    auto* routes = new Box({.title = platform::localized("Route Choice")});
    auto* choice = new QWidget;
    auto* options = new QVBoxLayout(choice);
    options->setContentsMargins(0, 0, 0, 0);
    options->setSpacing(12);
    // Both options write the same model value, one true and one false. No button group links them:
    // that one is marked and the other isn't comes from the contents routeChoice() returns in
    // refresh(). The lambdas say this->model because the plain name is the constructor's
    // parameter.
    listOption = new RouteOption([this] { this->model.splitRoutes = true; });
    programOption = new RouteOption([this] { this->model.splitRoutes = false; });
    options->addWidget(listOption);
    options->addWidget(programOption);
    problemLine = new Line(Qt::AlignVCenter);
    problemText = new Warning({}, textFont(TextStyle::callout));
    // The member is declared as a plain QWidget, so the cast gets back the Line created two lines
    // above.
    static_cast<Line*>(problemLine)->add(problemText, 1);
    options->addWidget(problemLine);
    routes->addRow(choice);
    page->add(routes);

    auto* advanced = new Box({.title = platform::localized("Advanced")});
    const Mode now = model.listMode.get();
    lookupsSwitch = new SwitchLine(switchTexts(FilterTab::checkLookupsTexts(now)), model.checkLookups.get(),
                                   [this](bool on) { this->model.checkLookups = on; });
    routesSwitch = new SwitchLine(switchTexts(FilterTab::checkRoutesTexts(now)), model.checkRoutes.get(),
                                  [this](bool on) { this->model.checkRoutes = on; });
    advanced->addRow(lookupsSwitch);
    advanced->addRow(routesSwitch);
    page->add(advanced);
    refresh();
}

// isHidden() tells whether the line itself was hidden, while isVisible() would also be false
// whenever the page or its window isn't on screen.
QWidget* FilterPage::problem() const { return problemLine->isHidden() ? nullptr : problemLine; }

void FilterPage::refresh() {
    const Mode mode = model.listMode.get();
    setText(*modeLabel, listTitle(mode));
    setText(*modeNote, FilterTab::modeNote(mode));
    // Both options and the problem come from one call on the same values, so they can't contradict
    // each other.
    const auto choice =
        routeChoice(mode, model.splitRoutes.get(), model.splitRoutesProblem.get(), listOption->isEnabled());
    listOption->show(choice.byList);
    programOption->show(choice.byProgram);
    problemLine->setVisible(choice.problem.has_value());
    // Without a problem the old text stays in the hidden line; it is replaced before the next one
    // is seen, as both happen within this call.
    if (choice.problem) setText(problemText->label(), *choice.problem);
    lookupsSwitch->setTexts(switchTexts(FilterTab::checkLookupsTexts(mode)));
    lookupsSwitch->setOn(model.checkLookups.get());
    routesSwitch->setTexts(switchTexts(FilterTab::checkRoutesTexts(mode)));
    routesSwitch->setOn(model.checkRoutes.get());
}

}  // namespace fenwarden
