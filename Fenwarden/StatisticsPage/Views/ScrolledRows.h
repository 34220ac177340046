#pragma once

#include <functional>
#include <map>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "Fenwarden/ListPages/EditableListRules.h"

class QScrollArea;

namespace fenwarden {

// Lines of known heights, of which only those where the enclosing scroll
// area shows them (and a few beyond) exist as widgets: a list of thousands
// of rows on a scrolling page holds a screenful of them. Without a scroll
// area above it every line is built.
class ScrolledRows final : public QWidget {
public:
    struct Line {
        int height = 0;  // positive
        // The line's widget, made when it comes near the visible part; none
        // for a plain space.
        std::function<QWidget*()> make{};
    };

    explicit ScrolledRows(QWidget* parent = nullptr);

    // Replaces every line; the widgets built for earlier lines go.
    void setLines(std::vector<Line> lines);
    size_t lineCount() const { return lines.size(); }
    // The widgets that exist now, by line.
    const std::map<size_t, QWidget*>& built() const { return widgets; }

    QSize sizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void watchScroller();
    void build(bool anew);

    std::vector<Line> lines;
    EditableListRules::RowHeights heights;
    std::map<size_t, QWidget*> widgets;
    QPointer<QScrollArea> scroller;
    std::vector<QPointer<QWidget>> watched;
};

}  // namespace fenwarden
