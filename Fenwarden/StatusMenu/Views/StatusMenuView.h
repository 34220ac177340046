#pragma once

// The status menu on Qt: the menu the bridge builds and refreshes while it
// is open, and what its items carry for their actions.

#include <memory>
#include <optional>

#include <QAction>
#include <QMenu>

#include "Fenwarden/Core/StatusMenuTarget.h"
#include "Fenwarden/StatusMenu/MenuView.h"

namespace fenwarden {

class UIModel;

class StatusMenuView final : public MenuView {
public:
    StatusMenuView(QMenu& menu, const UIModel& model, std::weak_ptr<StatusMenuTarget> target);

    void build(const StatusMenu::State& state) override;
    void updateDetail(const std::optional<std::string>& detail) override;
    bool isOpen() const override;

private:
    QMenu& menu;
    const UIModel& model;
    std::weak_ptr<StatusMenuTarget> target;
};

// The action an item of the status menu sends, and its object; none and
// nothing for an item without an action.
std::optional<StatusMenuTarget::Selector> menuItemSelector(const QAction& item);
MenuObject menuItemObject(const QAction& item);

}  // namespace fenwarden
