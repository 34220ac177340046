/*
 * Lays a title at the start of a row and an optional control at its end, with a stretch between
 * them, and lets the title change later.
 */
#include "Fenwarden/SettingsWindow/Views/PageHeader.h"

#include <QHBoxLayout>

#include "Fenwarden/Controls/Views/ControlTexts.h"

namespace fenwarden {

PageHeader::PageHeader(const std::string& title, QWidget* trailing, QWidget* parent)
    : QWidget(parent), trailingView(trailing) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 10, 20, 4);
    row->setSpacing(12);
    titleLabel = new QLabel(QString::fromStdString(title), this);
    // Keeps a title with angle brackets from being read as markup.
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setFont(textFont(TextStyle::title2));
    titleLabel->setAccessibleDescription(QStringLiteral("heading"));
    row->addWidget(titleLabel, 0, Qt::AlignVCenter);
    row->addStretch(1);
    if (trailing) {
        trailing->setParent(this);
        row->addWidget(trailing, 0, Qt::AlignVCenter);
    }
}

void PageHeader::setTitle(const std::string& title) {
    const QString shown = QString::fromStdString(title);
    // An equal title is left alone, so callers may pass it at every refresh.
    if (titleLabel->text() != shown) titleLabel->setText(shown);
}

}  // namespace fenwarden
