#pragma once

#include <string>

#include <QHBoxLayout>
#include <QWidget>

namespace fenwarden {

// Views side by side, 10 apart, aligned vertically as the caller says, the
// row at the leading edge of the full width.
class Line final : public QWidget {
public:
    explicit Line(Qt::Alignment alignment = Qt::AlignVCenter, QWidget* parent = nullptr);

    // Adds a view; `stretch` as the toolkit's layouts take it.
    Line& add(QWidget* view, int stretch = 0);
    // A flexible space of at least `least` points.
    Line& addSpace(int least = 0);

private:
    QHBoxLayout* row;
    Qt::Alignment alignment;
};

// A labelled row: two lines of label, the control at the trailing end,
// which the title names for accessibility.
Line* labelled(const std::string& title, const std::string& detail, QWidget* control);

}  // namespace fenwarden
