#pragma once

#include <functional>
#include <string>

#include <QWidget>

class QMimeData;
class QToolButton;
class QVariantAnimation;
class QHBoxLayout;

namespace fenwarden {

// One row of an editable list, also used alone by sheets that list a few
// lines: its content, a divider above unless it is the first, and a remove
// button that shows while the pointer is over the row, in room kept for it
// beside the content: nothing of the content moves under the pointer. In a list it may
// also glow on a highlight plate and take other rows dropped on it.
class EditableRow final : public QWidget {
    Q_OBJECT

public:
    // The room kept for the remove button at the content's trailing side.
    static constexpr int buttonRoom = 24;
    // The one format of a dragged row: its key's UTF-8.
    static const char* const dragFormat;

    EditableRow(bool first, std::function<void()> remove, QWidget* content, QWidget* parent = nullptr);

    void setFirst(bool first);
    bool hovering() const { return hovered; }
    QToolButton& removeButton() { return *button; }
    QWidget& content() { return *body; }

    // Inside a list: `margin` on each side between the row's edge and its
    // content, for the highlight plate to reach beyond the content.
    void setPlateMargin(int margin);
    // Shows or hides the plate; `fade` lets it go slowly.
    void setLit(bool lit, bool fade);
    // The context menu's items, none without.
    void setMenu(std::function<void(class QMenu&)> fill);
    // Lets the row be dragged under `key` and take rows dropped on it,
    // handing `dropped` the dropped row's key; an empty action allows neither.
    void setReorder(std::string key, std::function<void(const std::string&)> dropped);

    bool hasDivider() const { return !first; }
    bool targeted() const { return dragOver; }
    // Marks the row while a dragged row is over it.
    void setTargeted(bool now);
    // Whether a drag carrying `data` from `source` may end here: only our
    // row format, only from this process.
    bool acceptsDrag(const QMimeData& data, const QObject* source) const;
    // Hands the dropped key on; answers whether the drop was taken.
    bool drop(const QMimeData& data, const QObject* source);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setHovering(bool now);
    void placeButton();
    void paintButton();
    void applyMargins();

    std::function<void()> remove;
    bool first;
    bool hovered = false;
    bool overButton = false;
    bool dragOver = false;
    int plateMargin = 0;
    double plate = 0;
    QWidget* body;
    QHBoxLayout* row = nullptr;
    QToolButton* button = nullptr;
    QVariantAnimation* plateFade = nullptr;
    std::function<void(QMenu&)> fillMenu;
    std::string key;
    std::function<void(const std::string&)> dropped;
    QPoint pressedAt;
};

}  // namespace fenwarden
