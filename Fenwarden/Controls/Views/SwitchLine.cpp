/*
 * Lays out a title, optional extras and a toggle, and keeps apart the values a user sets and those
 * the model shows. A user's change runs from the toggle's toggled signal to `changed`; setOn
 * blocks that signal, so a model update does not come back as an edit. The constructor decides
 * which optional widgets exist, and setTexts later works on those. The title's tint follows the
 * enabled state, first from the constructor and then through changeEvent.
 */
#include "Fenwarden/Controls/Views/SwitchLine.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/LimitsButton.h"

namespace fenwarden {

SwitchLine::SwitchLine(Texts texts, bool on, std::function<void(bool)> changed, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* labels = new QVBoxLayout;
    labels->setSpacing(2);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(4);
    titleLabel = makeText(texts.title, TextStyle::body, Tint::primary, this);
    // Maximum keeps the title from growing past its text, so the limits button sits right beside
    // it and the stretch after them takes the rest.
    titleLabel->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    keepOnOneLine(*titleLabel);
    titleRow->addWidget(titleLabel);
    if (texts.limits) {
        limitsButton = new LimitsButton(*texts.limits, this);
        titleRow->addWidget(limitsButton, 0, Qt::AlignVCenter);
    }
    titleRow->addStretch(1);
    labels->addLayout(titleRow);
    if (texts.detail) {
        detailLabel = makeText(*texts.detail, TextStyle::subheadline, Tint::secondary, this);
        labels->addWidget(detailLabel);
    }
    row->addLayout(labels, 1);
    toggle = new Toggle(this);
    // Set before the signal is connected, so the starting value is not reported through `changed`.
    toggle->setChecked(on);
    toggle->setAccessibleName(QString::fromStdString(texts.title));
    if (texts.detail) toggle->setAccessibleDescription(QString::fromStdString(*texts.detail));
    // Top alignment keeps the toggle level with the title when a detail text makes the line
    // taller.
    row->addWidget(toggle, 0, Qt::AlignTop);
    connect(toggle, &QAbstractButton::toggled, this, [changed = std::move(changed)](bool value) {
        if (changed) changed(value);
    });
    // With a buddy set, a mnemonic in the title moves the focus to the toggle.
    titleLabel->setBuddy(toggle);
    showEnabled();
}

void SwitchLine::setTexts(const Texts& texts) {
    const QString title = QString::fromStdString(texts.title);
    if (titleLabel->text() != title) {
        titleLabel->setText(title);
        keepOnOneLine(*titleLabel);
    }
    toggle->setAccessibleName(title);
    // The label is null when the constructor got no detail, hence the test on both.
    if (detailLabel && texts.detail) {
        const QString detail = QString::fromStdString(*texts.detail);
        if (detailLabel->text() != detail) detailLabel->setText(detail);
        toggle->setAccessibleDescription(detail);
    }
    if (limitsButton) {
        if (texts.limits) limitsButton->setText(*texts.limits);
        limitsButton->setVisible(texts.limits.has_value());
    }
}

void SwitchLine::setOn(bool on) {
    if (toggle->isChecked() == on) return;
    // Blocks toggled until the end of the method; the toggle repaints all the same, as that does
    // not depend on its signals.
    const QSignalBlocker quiet(toggle);
    toggle->setChecked(on);
}

void SwitchLine::changeEvent(QEvent* event) {
    // Qt also sends this event when an ancestor is enabled or disabled, and isEnabled takes
    // ancestors into account.
    if (event->type() == QEvent::EnabledChange) showEnabled();
    QWidget::changeEvent(event);
}

void SwitchLine::showEnabled() { setTint(*titleLabel, isEnabled() ? Tint::primary : Tint::secondary); }

}  // namespace fenwarden
