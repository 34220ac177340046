/*
 * Builds a row of checkable buttons and uses the segment values as their ids in a button group. A
 * value therefore finds its button, and the checked button its value, without a separate table.
 * Clicks reach `chose` through idClicked, while setChosen checks a button in code, which emits no
 * click.
 */
#include "Fenwarden/Controls/Views/SegmentedPicker.h"

#include <QHBoxLayout>
#include <QPushButton>

namespace fenwarden {

SegmentedPicker::SegmentedPicker(const std::string& label, const std::vector<std::pair<std::string, int>>& segments,
                                 int chosen, std::function<void(int)> chose, QWidget* parent)
    : QWidget(parent), group(this) {
    setAccessibleName(QString::fromStdString(label));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (const auto& [title, value] : segments) {
        auto* button = new QPushButton(QString::fromStdString(title), this);
        button->setCheckable(true);
        button->setChecked(value == chosen);
        // Values have to be distinct and other than -1, which addButton takes as a request to pick
        // an id itself.
        group.addButton(button, value);
        row->addWidget(button);
    }
    group.setExclusive(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&group, &QButtonGroup::idClicked, this, [chose = std::move(chose)](int value) { chose(value); });
}

void SegmentedPicker::setChosen(int value) {
    // A value without a segment leaves the choice as it is; otherwise the exclusive group unchecks
    // the earlier button.
    if (QAbstractButton* button = group.button(value); button && !button->isChecked()) button->setChecked(true);
}

// Gives -1 when no segment is checked, as after a `chosen` that matched none.
int SegmentedPicker::chosen() const { return group.checkedId(); }

QAbstractButton* SegmentedPicker::segment(int value) const { return group.button(value); }

}  // namespace fenwarden
