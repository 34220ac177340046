#pragma once

#include <string>

#include <QHBoxLayout>
#include <QMargins>
#include <QWidget>

namespace fenwarden {

// What each sheet's content pads itself with: the frame places content as
// given.
inline constexpr QMargins sheetContentPadding{20, 12, 20, 20};

// A sheet exactly `width` wide: its title, the content as given, a divider
// and a row of buttons at the trailing end. It is as tall as its content.
class SheetFrame final : public QWidget {
public:
    SheetFrame(const std::string& title, int width, QWidget* content, QWidget* parent = nullptr);

    // Buttons are added after the earlier ones, at the trailing end.
    void addButton(QWidget* button);
    QWidget& content() { return *body; }

private:
    QWidget* body;
    QHBoxLayout* buttons;
};

}  // namespace fenwarden
