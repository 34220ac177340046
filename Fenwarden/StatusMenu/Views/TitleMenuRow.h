#pragma once

// The first row of the status menu: the filter's state in semibold, an
// optional detail under it, and the shield sign of the state's look.

#include <optional>
#include <string>

#include <QLabel>
#include <QPixmap>

#include "Fenwarden/StatusMenu/StatusMenuState.h"
#include "Fenwarden/StatusMenu/Views/MenuRowView.h"

namespace fenwarden {

// The colour of a look in a palette: green, orange, the secondary and
// disabled text colours, red.
QColor lookColour(StatusMenu::Look look, const QPalette& palette);
// The title row's shield sign of a look; null when a symbol is missing.
QPixmap lookSign(StatusMenu::Look look, const QPalette& palette);

class TitleMenuRow final : public MenuRowView {
public:
    TitleMenuRow(const std::string& title, const std::optional<std::string>& detail,
                 std::optional<StatusMenu::Look> look);

    double preferredWidth() const override;
    void setRowWidth(double width) override;
    // Replaces a shown detail by another text; nothing for no text, for the
    // same text, or when the row shows no detail.
    void update(const std::optional<std::string>& detail);

    bool hasSign() const { return sign != nullptr; }
    QLabel& titleLabel() { return *title; }
    QLabel& detailLabel() { return *detail; }

protected:
    void applyMenuAppearance() override;

private:
    // Where the text column starts.
    double textStart() const;

    QLabel* title;
    QLabel* detail;
    QLabel* sign = nullptr;
    std::optional<StatusMenu::Look> look;
};

}  // namespace fenwarden
