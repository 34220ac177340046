#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "Fenwarden/Core/ProgramItem.h"

namespace fenwarden {

class UIModel;

// One program of the secure connection: its icon, name, folder and the
// decision made, with buttons for the other decisions and "Forget" in its
// context menu once one is made. Decisions go to the bridge.
class SecureConnectionRow final : public QWidget {
public:
    SecureConnectionRow(const SecureConnectionItem& item, UIModel& model, int iconSize, QWidget* parent = nullptr);

    QPushButton* ignoreButton() const { return ignore; }
    QPushButton* allowButton() const { return allow; }
    // The texts of the row: name, folder when any, decision.
    QStringList lines() const;
    // The context menu's items.
    QStringList menuItems() const;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void decide(std::optional<SecureConnectionApp::State> state);

    SecureConnectionItem item;
    UIModel& model;
    QPushButton* ignore = nullptr;
    QPushButton* allow = nullptr;
    std::vector<QLabel*> texts;
    bool forgets = false;
};

// A note in the place of a program row: a spinner slot while searching,
// else a dashed application sign, and the text.
class ProgramListNote final : public QWidget {
public:
    ProgramListNote(const std::string& text, bool searching, int iconSize, QWidget* parent = nullptr);
};

}  // namespace fenwarden
