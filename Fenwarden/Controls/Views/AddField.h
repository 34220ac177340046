#pragma once

#include <functional>
#include <string>

#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

namespace fenwarden {

// A text field and a button that both call `add`: the button only while the
// text holds something besides white space and line breaks, Return always
// (`add` decides what to do with the text).
class AddField final : public QWidget {
public:
    struct Texts {
        std::string label;  // the field's accessible name
        std::string prompt;
        std::string button;
    };

    AddField(Texts texts, std::function<void()> add, QWidget* parent = nullptr);

    std::string text() const;
    void setText(const std::string& text);

    QLineEdit& field() { return *edit; }
    QPushButton& button() { return *addButton; }

private:
    void textChanged();

    QLineEdit* edit;
    QPushButton* addButton;
};

}  // namespace fenwarden
