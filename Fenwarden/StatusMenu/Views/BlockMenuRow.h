#pragma once

// A recent block's row of the status menu: its target, then the program and
// the age in small secondary text, before the chevron of its submenu.

#include "Fenwarden/StatusMenu/StatusMenuState.h"
#include "Fenwarden/StatusMenu/Views/MenuRowView.h"

namespace fenwarden {

class BlockMenuRow final : public MenuRowView {
public:
    explicit BlockMenuRow(StatusMenu::BlockTitle title);

    double preferredWidth() const override;
    void setRowWidth(double width) override;

    const StatusMenu::BlockTitle& title() const { return runs; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    StatusMenu::BlockTitle runs;
};

}  // namespace fenwarden
