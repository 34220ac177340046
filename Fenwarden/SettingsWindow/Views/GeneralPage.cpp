/*
 * Lays out the general settings: three switches, the language and appearance pickers, the backup
 * section and the removal button. The switches read and write the model directly, while the
 * pickers read and write through GeneralTab and the page services. refresh() brings switches and
 * pickers back to the stored values, both at the end of construction and through the view refresh
 * tied to the model. The backup section is given the model itself and isn't touched by refresh().
 */
#include "Fenwarden/SettingsWindow/Views/GeneralPage.h"

#include <QVBoxLayout>

#include "Fenwarden/Backup/Views/BackupSection.h"
#include "Fenwarden/Controls/PageServices.h"
#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/Line.h"
#include "Fenwarden/Controls/Views/Page.h"
#include "Fenwarden/Controls/Views/SwitchLine.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "Fenwarden/SettingsWindow/GeneralTab.h"

namespace fenwarden {

namespace {

// Selects by the stored data, not by the visible title, which is localized. A value that isn't
// among the items makes findData() return -1, and the picker then keeps its present choice instead
// of going blank.
void select(QComboBox& picker, const QString& value) {
    const int index = picker.findData(value);
    if (index >= 0 && picker.currentIndex() != index) picker.setCurrentIndex(index);
}

}  // namespace

GeneralPage::GeneralPage(UIModel& model, PageServices& services, QWidget* parent)
    : QWidget(parent), model(model), services(services), modelRefresh(model, [this] { refresh(); }) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new Page(this);
    layout->addWidget(page);

    auto* behaviour = new Box({.title = platform::localized("Behavior")});
    loginSwitch = new SwitchLine({.title = platform::localized("Open at login")}, model.openAtLogin.get(),
                                 [this](bool on) { this->model.openAtLogin = on; });
    updatesSwitch = new SwitchLine({.title = platform::localized("Check for updates automatically")},
                                   model.checkForUpdates.get(), [this](bool on) { this->model.checkForUpdates = on; });
    notificationsSwitch = new SwitchLine({.title = platform::localized("Show Notifications")},
                                         model.showNotifications.get(),
                                         [this](bool on) { this->model.showNotifications = on; });
    for (SwitchLine* line : {loginSwitch, updatesSwitch, notificationsSwitch}) behaviour->addRow(line);
    page->add(behaviour);

    auto* pickers = new Box({});
    languagePicker = new QComboBox;
    const auto choices = GeneralTab::languageChoices(services.systemLanguage());
    // The first choice is set apart by a separator, which takes up an index of its own: choice 0
    // is item 0, the separator is item 1 and choice 1 is item 2. The handler below must therefore
    // read the item's data and can't use its index to look into the choices.
    for (size_t index = 0; index < choices.size(); ++index) {
        languagePicker->addItem(qText(choices[index].title), qText(choices[index].value));
        if (index == 0) languagePicker->insertSeparator(1);
    }
    select(*languagePicker, qText(GeneralTab::shownLanguage(services)));
    // The activated signal comes from the user's choice, not from setCurrentIndex(), so select()
    // can run in refresh() without choosing the language again.
    connect(languagePicker, &QComboBox::activated, this, [this](int index) {
        GeneralTab::chooseLanguage(this->services, languagePicker->itemData(index).toString().toStdString());
    });
    pickers->addRow(labelled(platform::localized("Language"),
                             platform::localized("When the language changes, the program restarts. The filter keeps "
                                                 "working meanwhile."),
                             languagePicker));
    appearancePicker = new QComboBox;
    for (const AppAppearance choice : allAppAppearances) {
        appearancePicker->addItem(qText(title(choice)), qText(std::string(toString(choice))));
    }
    select(*appearancePicker, qText(std::string(toString(GeneralTab::shownAppearance(services)))));
    connect(appearancePicker, &QComboBox::activated, this, [this](int index) {
        // This picker has no separator and is filled in the order of allAppAppearances, so here
        // the item's index is also the index into that array. Adding a separator or sorting the
        // items would break this.
        GeneralTab::chooseAppearance(this->services, allAppAppearances[size_t(index)]);
    });
    auto* appearanceLine = new Line(Qt::AlignVCenter);
    appearanceLine->add(makeText(platform::localized("Appearance")), 1).add(appearancePicker);
    // The visible text is a separate label, so the picker needs a name of its own for screen
    // readers.
    appearancePicker->setAccessibleName(qText(platform::localized("Appearance")));
    pickers->addRow(appearanceLine);
    page->add(pickers);

    backup = new BackupSection(model);
    page->add(backup);

    auto* removal = new Box({});
    removeButton = new QPushButton(qText(platform::localized("Remove…")));
    connect(removeButton, &QPushButton::clicked, this, [this] { GeneralTab::askRemoval(this->model); });
    removal->addRow(labelled(localizedFormat("Remove %@", "Fenwarden"),
                             platform::localized("The system extension will be removed along with the settings and lists."),
                             removeButton));
    page->add(removal);
    refresh();
}

// The language and appearance are read from the services, not the model, so a change to them shows
// here at the next refresh, whatever caused it.
void GeneralPage::refresh() {
    loginSwitch->setOn(model.openAtLogin.get());
    updatesSwitch->setOn(model.checkForUpdates.get());
    notificationsSwitch->setOn(model.showNotifications.get());
    select(*languagePicker, qText(GeneralTab::shownLanguage(services)));
    select(*appearancePicker, qText(std::string(toString(GeneralTab::shownAppearance(services)))));
}

}  // namespace fenwarden
