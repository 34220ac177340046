#pragma once

#include <optional>

#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include "Fenwarden/Controls/ControlRules.h"

namespace fenwarden {

// Where pages report the column their form occupies: the settings detail,
// which lines its header up with it. Pages find it among their ancestors.
class PageColumnSink {
public:
    virtual ~PageColumnSink() = default;
    // The place in the sink's own coordinates; none keeps the last.
    virtual void reportColumn(const std::optional<PageColumnPlace>& column) = 0;
};

// Tells the nearest sink above `view` where `column` (a widget inside
// `view`) sits; nothing without a sink.
void reportColumnOf(QWidget& column);

// A scrolling page: its boxes in a column at most 640 wide, centred, whose
// place goes to the detail each time it moves or resizes.
class Page final : public QScrollArea {
public:
    explicit Page(QWidget* parent = nullptr);

    // Boxes and other sections, top to bottom.
    void add(QWidget* section);
    QWidget& column() { return *form; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* form;
    QVBoxLayout* sections;
};

}  // namespace fenwarden
