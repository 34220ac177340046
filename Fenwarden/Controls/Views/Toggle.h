#pragma once

#include <QAbstractButton>

namespace fenwarden {

// An on/off switch: a small pill with a knob, checked when on. Space and a
// click toggle it; its accessible name is its label's text.
class Toggle final : public QAbstractButton {
public:
    explicit Toggle(QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace fenwarden
