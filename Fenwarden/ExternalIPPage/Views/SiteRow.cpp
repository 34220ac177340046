/*
 * Builds the two-line content of a watched site's row and builds it afresh when the model changes.
 * The constructor sets up an empty column, and refresh() fills it from what the tab says of the
 * site, looked up again by id each time. User actions go back to the tab with that id, and the row
 * shows their outcome once a later refresh reads it. Between rebuilds, a palette change redraws
 * the lock icon in place.
 */
#include "Fenwarden/ExternalIPPage/Views/SiteRow.h"

#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/UpTo.h"
#include "Fenwarden/ListPages/Views/ElidedLabel.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "Fenwarden/PlatformUI/Symbols.h"
#include "Fenwarden/StatusMenu/Views/FlagImage.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

constexpr int iconSize = 16;
constexpr int secondLineIndent = 16;
constexpr int countriesWidth = 200;
constexpr int leastGap = 12;

// The system's fixed-width font comes with a size of its own, so it is given the point size of
// body text to match its surroundings.
QFont monospacedBody() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(textFont(TextStyle::body).pointSizeF());
    return font;
}

QHBoxLayout* lineLayout(QWidget* line, int spacing) {
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// Icons are kept by host as encoded image bytes. A host without an entry and bytes that don't
// decode both leave the pixmap null, and the globe symbol stands in for either.
QWidget* siteIcon(const std::string& host, const UIModel& model) {
    const auto& icons = model.siteIcons.get();
    QPixmap image;
    if (const auto found = icons.find(host); found != icons.end()) {
        image.loadFromData(found->second.data(), uint(found->second.size()));
    }
    if (image.isNull()) return new SymbolView("globe", iconSize, Tint::secondary);
    auto* icon = new QLabel;
    icon->setFixedSize(iconSize, iconSize);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(image.scaled(QSize(iconSize, iconSize) * icon->devicePixelRatioF(), Qt::KeepAspectRatio,
                                 Qt::SmoothTransformation));
    icon->setAccessibleName({});
    return icon;
}

// The toggle's symbol: a closed lock while on, an open one, secondary, off.
QIcon lockIcon(bool on, const QPalette& palette) {
    const QColor colour = tintColour(palette, on ? Tint::primary : Tint::secondary);
    return QIcon(Symbols::image(on ? "lock.fill" : "lock.open", iconSize, {colour}));
}

}  // namespace

// The caution sign appears for the warning look, or beside another look when `caution` is set; the
// flag needs both the country look and a flag value. A country status with caution therefore reads
// sign, flag, title. The view is returned without a parent, so the caller has to place it in a
// layout or delete it.
QWidget* makeSiteStatusView(const SiteStatus& status) {
    using Look = SiteStatus::Look;
    auto* view = new QWidget;
    auto* layout = lineLayout(view, 6);
    if (status.look == Look::warning || status.caution) layout->addWidget(new CautionSign, 0, Qt::AlignVCenter);
    if (status.look == Look::country && status.flag) {
        auto* flag = new QLabel;
        flag->setPixmap(flagImage(*status.flag, view->palette()));
        flag->setAccessibleName({});
        layout->addWidget(flag, 0, Qt::AlignVCenter);
    }
    auto* title = new ElidedLabel(status.title, Qt::ElideRight);
    if (status.look == Look::plain || status.look == Look::unknown) setTint(*title, Tint::secondary);
    layout->addWidget(title, 1);
    view->setToolTip(qText(status.tooltip));
    view->setAccessibleName(qText(status.spoken));
    return view;
}

SiteRow::SiteRow(ExternalIPTab& tab, const platform::UUID& site, QWidget* parent)
    : QWidget(parent), tab(tab), id(site), modelRefresh(tab.model, [this] { refresh(); }) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // refresh() adds the content through layout(), so the column has to be installed before this
    // call.
    refresh();
}

void SiteRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The icon is a finished image in fixed colours and doesn't follow the palette by itself. The
    // toggle is null while no countries are shown.
    if (event->type() == QEvent::PaletteChange && blockingToggle) {
        blockingToggle->setIcon(lockIcon(blockingToggle->isChecked(), palette()));
    }
}

void SiteRow::refresh() {
    const Site* site = tab.site(id);
    if (!site) return;
    // This takes the widgets of both former lines with it, so pointers obtained from condition(),
    // countries(), blocking() or status() must be fetched again after a refresh. On the first run
    // `content` is null and the delete does nothing.
    delete content;
    content = new QWidget(this);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    stack->addWidget(makeFirstLine(*site));
    stack->addWidget(makeSecondLine(*site));
    layout()->addWidget(content);
}

QWidget* SiteRow::makeFirstLine(const Site& site) {
    auto* line = new QWidget;
    auto* layout = lineLayout(line, 8);
    layout->addWidget(siteIcon(site.host, tab.model));
    const std::string title = site.title();
    auto* name = new ElidedLabel(title, Qt::ElideMiddle);
    // A site titled by its own host, such as "example.com", gets the fixed-width font; one with a
    // different title keeps the label's font, and the tooltip still gives its host.
    if (title == site.host) name->setFont(monospacedBody());
    name->setToolTip(qText(site.host));
    layout->addWidget(name, 1);
    layout->addSpacing(leastGap);
    statusView = makeSiteStatusView(tab.siteStatus(site));
    layout->addWidget(statusView, 0);
    return line;
}

QWidget* SiteRow::makeSecondLine(const Site& site) {
    const SiteCondition shown = tab.siteCondition(site);
    auto* line = new QWidget;
    auto* layout = lineLayout(line, 8);
    layout->setContentsMargins(secondLineIndent, 0, 0, 0);

    conditionPicker = new QComboBox;
    conditionPicker->setAccessibleName(qText(platform::localized("Condition")));
    conditionPicker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (const auto& [key, kind] : {std::pair{"Any Country", CountryRule::Kind::any},
                                    std::pair{"Only These Countries", CountryRule::Kind::only},
                                    std::pair{"All Except These", CountryRule::Kind::except}}) {
        // Each item carries its rule kind as data. Selection and handler both go through that
        // data, so neither depends on the order of the items.
        conditionPicker->addItem(qText(platform::localized(key)), int(kind));
    }
    conditionPicker->setCurrentIndex(conditionPicker->findData(int(shown.kind)));
    // `activated` reports a choice by the user and not setCurrentIndex(), so rebuilding the row
    // doesn't write the kind back to the tab.
    connect(conditionPicker, &QComboBox::activated, this, [this](int index) {
        tab.setKind(CountryRule::Kind(conditionPicker->itemData(index).toInt()), id);
    });
    layout->addWidget(conditionPicker);

    // The former widgets went with the old content. Null tells changeEvent() and the accessors'
    // callers that there is nothing to use, should this condition show no countries.
    countriesButton = nullptr;
    blockingToggle = nullptr;
    if (shown.countriesShown) {
        auto* capped = new QWidget;
        auto* upTo = new UpTo(countriesWidth, capped);
        countriesButton = new QPushButton;
        const QString label = qText(shown.countriesLabel);
        // A push button doesn't shorten its text, so the label is elided by hand to fit the cap.
        // With a style's button margin of 6, the room is 200 - 2 * 6 - 8 = 180.
        const int room = countriesWidth - 2 * countriesButton->style()->pixelMetric(QStyle::PM_ButtonMargin) - 8;
        countriesButton->setText(countriesButton->fontMetrics().elidedText(label, Qt::ElideRight, room));
        countriesButton->setToolTip(qText(shown.countriesHelp));
        countriesButton->setAccessibleName(qText(shown.countriesHelp));
        connect(countriesButton, &QPushButton::clicked, this, [this] { tab.countriesFor = id; });
        upTo->addWidget(countriesButton);
        capped->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        layout->addWidget(capped);

        blockingToggle = new QToolButton;
        blockingToggle->setCheckable(true);
        blockingToggle->setChecked(shown.blocking);
        blockingToggle->setAutoRaise(true);
        blockingToggle->setIcon(lockIcon(shown.blocking, palette()));
        blockingToggle->setIconSize(QSize(iconSize, iconSize));
        blockingToggle->setToolTip(qText(platform::localized("Block on Mismatch")));
        blockingToggle->setAccessibleName(qText(platform::localized("Block on Mismatch")));
        blockingToggle->setEnabled(shown.blockingEnabled);
        // `toggled` also fires for setChecked(), so the connection comes after the initial state
        // is set; made earlier, building a row that blocks would itself call setBlocking(). The
        // handler leaves the icon to the next rebuild.
        connect(blockingToggle, &QToolButton::toggled, this, [this](bool on) { tab.setBlocking(on, id); });
        layout->addWidget(blockingToggle);
    }
    // Something has to take the spare width: the stretch when there is no provider, otherwise the
    // right-aligned provider label. Either way the controls stay at the left.
    if (!shown.provider) {
        layout->addStretch(1);
    } else {
        layout->addSpacing(leastGap);
        auto* provider = new ElidedLabel(*shown.provider, Qt::ElideRight);
        provider->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        provider->setFont(textFont(TextStyle::subheadline));
        setTint(*provider, Tint::secondary);
        provider->setAccessibleName({});
        layout->addWidget(provider, 1);
    }
    return line;
}

}  // namespace fenwarden
