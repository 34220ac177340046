#pragma once

#include <functional>
#include <string>

#include <QLineEdit>

namespace fenwarden {

// A search field that tells every change of its text. Escape clears a text;
// in an empty field it calls `onEmptyEscape` when there is one, else it goes
// on to the window as usual.
class SearchField final : public QLineEdit {
public:
    SearchField(std::string prompt, std::function<void(const std::string&)> changed,
                std::function<void()> onEmptyEscape = nullptr, QWidget* parent = nullptr);

    // A text set from outside; an equal one is not set again.
    void showText(const std::string& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void(const std::string&)> changed;
    std::function<void()> onEmptyEscape;
};

}  // namespace fenwarden
