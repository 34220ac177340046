#pragma once

#include <string>

#include <QFrame>
#include <QPointer>
#include <QToolButton>

namespace fenwarden {

// A small "info.circle" button beside a title; pressing it opens a popover
// with the limitations of a function, pressing again or anywhere else closes it.
class LimitsButton final : public QToolButton {
public:
    explicit LimitsButton(std::string text, QWidget* parent = nullptr);

    // A text of another mode; an open popover keeps the one it shows.
    void setText(std::string text);
    bool shown() const { return popover != nullptr; }
    // The open popover, or none.
    QFrame* openPopover() const { return popover; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void toggle();
    void open();

    std::string text;
    QPointer<QFrame> popover;
};

}  // namespace fenwarden
