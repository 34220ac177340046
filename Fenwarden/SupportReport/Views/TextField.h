#pragma once

#include <QAbstractScrollArea>
#include <QMargins>
#include <QWidget>

namespace fenwarden {

// A text view on a field of the text background colour with rounded corners
// and a thin separator-coloured border inside its edge; the view's own frame
// and background give way to it, and `margins` keep the text off the edge.
class TextField final : public QWidget {
public:
    TextField(QAbstractScrollArea* view, QMargins margins, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace fenwarden
