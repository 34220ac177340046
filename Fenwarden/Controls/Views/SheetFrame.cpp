/*
 * Stacks a heading, the caller's content, a divider line and a button row in one vertical layout
 * without spacing, so distances come from the margins of the parts. The constructor builds the
 * whole frame; addButton then appends to the row it left behind.
 */
#include "Fenwarden/Controls/Views/SheetFrame.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/ControlTexts.h"

namespace fenwarden {

SheetFrame::SheetFrame(const std::string& title, int width, QWidget* content, QWidget* parent)
    : QWidget(parent), body(content) {
    setFixedWidth(width);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The layout passes its own minimum and maximum size on to the frame, so these limits follow
    // changes of the content.
    layout->setSizeConstraint(QLayout::SetMinAndMaxSize);
    QLabel* heading = makeText(title, TextStyle::headline, Tint::primary, this);
    heading->setAccessibleDescription(QStringLiteral("heading"));
    heading->setContentsMargins(20, 20, 20, 0);
    layout->addWidget(heading);
    // From here the frame owns the content as its child. `content` must not be null.
    body->setParent(this);
    layout->addWidget(body);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    // A plain line is drawn in the foreground colour, so this role decides the divider's colour.
    divider->setForegroundRole(QPalette::Mid);
    layout->addWidget(divider);
    buttons = new QHBoxLayout;
    buttons->setContentsMargins(20, 14, 20, 14);
    buttons->setSpacing(8);
    // The stretch comes first and takes the spare width, which pushes later buttons to the
    // trailing end.
    buttons->addStretch(1);
    layout->addLayout(buttons);
}

void SheetFrame::addButton(QWidget* button) { buttons->addWidget(button); }

}  // namespace fenwarden
