#pragma once

#include <QComboBox>
#include <QPushButton>
#include <QWidget>

#include "Fenwarden/PlatformUI/ViewRefresh.h"

namespace fenwarden {

class BackupSection;
class PageServices;
class SwitchLine;
class UIModel;

// The application's own preferences: opening at login, update checks,
// notifications, the language and the appearance, and the removal of the
// product.
class GeneralPage final : public QWidget {
public:
    GeneralPage(UIModel& model, PageServices& services, QWidget* parent = nullptr);

    void refresh();
    SwitchLine& openAtLogin() { return *loginSwitch; }
    SwitchLine& checkForUpdates() { return *updatesSwitch; }
    SwitchLine& showNotifications() { return *notificationsSwitch; }
    QComboBox& language() { return *languagePicker; }
    QComboBox& appearance() { return *appearancePicker; }
    QPushButton& remove() { return *removeButton; }
    BackupSection& backupSection() { return *backup; }

private:
    UIModel& model;
    PageServices& services;
    SwitchLine* loginSwitch;
    SwitchLine* updatesSwitch;
    SwitchLine* notificationsSwitch;
    QComboBox* languagePicker;
    QComboBox* appearancePicker;
    QPushButton* removeButton;
    BackupSection* backup;
    ViewRefresh modelRefresh;
};

}  // namespace fenwarden
