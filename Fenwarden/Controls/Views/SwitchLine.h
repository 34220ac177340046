#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QLabel>
#include <QWidget>

#include "Fenwarden/Controls/Views/Toggle.h"

namespace fenwarden {

class LimitsButton;

// A switch with its title (and a limitations button when given) and an
// optional description under the title. The title turns secondary where
// controls are disabled, as the switch turns off.
class SwitchLine final : public QWidget {
public:
    struct Texts {
        std::string title;
        std::optional<std::string> detail{};
        std::optional<std::string> limits{};
    };

    // `changed` runs with each value the user sets.
    SwitchLine(Texts texts, bool on, std::function<void(bool)> changed, QWidget* parent = nullptr);

    // Texts of another mode. A limitations button is made with the first
    // limits given and hidden while there are none.
    void setTexts(const Texts& texts);
    // Shows a value from the model; tells nobody.
    void setOn(bool on);
    bool isOn() const { return toggle->isChecked(); }

    Toggle& control() { return *toggle; }
    QLabel& title() { return *titleLabel; }
    QLabel* detail() { return detailLabel; }
    LimitsButton* limits() { return limitsButton; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void showEnabled();

    Toggle* toggle;
    QLabel* titleLabel;
    QLabel* detailLabel = nullptr;
    LimitsButton* limitsButton = nullptr;
};

}  // namespace fenwarden
