/*
 * Implements a Qt layout that holds one item and limits its width. The measuring methods and
 * setGeometry all take the width from upToProposal, so the height asked for and the height placed
 * rest on the same rule. With no child the layout reports zero items and asks for no space.
 */
#include "Fenwarden/Controls/Views/UpTo.h"

#include <algorithm>

#include <QWidget>

#include "Fenwarden/Controls/ControlRules.h"

namespace fenwarden {

// The geometry methods do not read the margins, so these are set to zero to agree with them.
UpTo::UpTo(int most, QWidget* parent) : QLayout(parent), most(most) { setContentsMargins(0, 0, 0, 0); }

UpTo::~UpTo() { delete child; }

void UpTo::addItem(QLayoutItem* item) {
    // Only the first child counts.
    if (child) {
        // addItem takes ownership, so a surplus item has to be deleted here; deleting a widget's
        // item does not delete the widget.
        delete item;
        return;
    }
    child = item;
}

int UpTo::count() const { return child ? 1 : 0; }

QLayoutItem* UpTo::itemAt(int index) const { return index == 0 ? child : nullptr; }

// Ownership passes to the caller, and clearing `child` keeps the destructor from deleting the item
// again.
QLayoutItem* UpTo::takeAt(int index) {
    if (index != 0 || !child) return nullptr;
    QLayoutItem* taken = child;
    child = nullptr;
    return taken;
}

QSize UpTo::sizeHint() const {
    if (!child) return {0, 0};
    // No width has been offered at this point, hence the empty proposal.
    const int width = int(upToProposal(most, std::nullopt));
    const QSize wanted = child->sizeHint();
    return {std::min(wanted.width(), width),
            child->hasHeightForWidth() ? child->heightForWidth(width) : wanted.height()};
}

// Only the width is capped; QWIDGETSIZE_MAX leaves the height as the child wants it.
QSize UpTo::minimumSize() const { return child ? child->minimumSize().boundedTo(QSize(most, QWIDGETSIZE_MAX)) : QSize(); }

bool UpTo::hasHeightForWidth() const { return child && child->hasHeightForWidth(); }

int UpTo::heightForWidth(int width) const {
    return child ? child->heightForWidth(int(upToProposal(most, double(width)))) : 0;
}

void UpTo::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    if (!child) return;
    const int width = int(upToProposal(most, double(rect.width())));
    const int height = child->hasHeightForWidth() ? child->heightForWidth(width) : rect.height();
    // A child that needs more height than the rectangle has is cut to it, while a shorter one
    // stays at the top.
    child->setGeometry(QRect(rect.topLeft(), QSize(width, std::min(height, rect.height()))));
}

}  // namespace fenwarden
