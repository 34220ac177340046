#pragma once

#include <functional>
#include <string>

#include <QLabel>

namespace fenwarden {

// One line of text, shortened where it lacks room rather than clipped.
class ElidedLabel final : public QLabel {
public:
    ElidedLabel(const std::string& text, Qt::TextElideMode mode, QWidget* parent = nullptr);

    void setFullText(const std::string& text);
    const QString& fullText() const { return full; }
    // Runs on a double click, when set.
    std::function<void()> onDoubleClick;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void elide();

    QString full;
    Qt::TextElideMode mode;
};

}  // namespace fenwarden
