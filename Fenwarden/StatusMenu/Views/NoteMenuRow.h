#pragma once

// A row of text in the status menu: the menu problem with its detail and
// sign, a warning of the external IP checks, or a plain note.

#include <optional>
#include <string>

#include <QIcon>
#include <QLabel>

#include "Fenwarden/StatusMenu/Views/MenuRowView.h"

namespace fenwarden {

class NoteMenuRow final : public MenuRowView {
public:
    // A problem or warning: a semibold title (plain in a small row), an
    // optional secondary detail, and the icon or else the warning sign.
    NoteMenuRow(const std::string& title, const std::optional<std::string>& detail, const std::optional<QIcon>& icon,
                bool small);
    // A plain secondary note, with a small warning sign when `warning`.
    NoteMenuRow(const std::string& note, const std::optional<std::string>& accessibilityValue, bool warning);

    double preferredWidth() const override;
    void setRowWidth(double width) override;

    double signSize() const { return signSide; }
    // Where the text starts.
    double textStart() const;
    QLabel& titleLabel() { return *title; }
    QLabel* detailLabel() { return detail; }
    QLabel* signView() { return sign; }

protected:
    void applyMenuAppearance() override;

private:
    enum class SignTint { label, secondary };

    void makeWarningSign(int size, SignTint tint);

    QLabel* title;
    QLabel* detail = nullptr;
    QLabel* sign = nullptr;
    double signSide = 0;
    double signGap = 0;
    // Drawn again in the palette's colour when it changes.
    std::optional<std::pair<int, SignTint>> warningSign;
};

}  // namespace fenwarden
