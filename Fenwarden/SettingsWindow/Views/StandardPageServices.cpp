/*
 * Carries out what the settings pages ask of the application and the desktop by passing each
 * request on to the function in charge. It keeps no state, and one shared object, made at the
 * first call of shared(), can serve all pages.
 */
#include "Fenwarden/SettingsWindow/Views/StandardPageServices.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

#include "Fenwarden/Core/Languages.h"
#include "Fenwarden/PlatformUI/AppearanceStyle.h"
#include "Fenwarden/PlatformUI/MainMenu.h"
#include "Platform/Storage/UserDefaults.h"

namespace fenwarden {

StandardPageServices& StandardPageServices::shared() {
    static StandardPageServices services;
    return services;
}

platform::UserDefaults& StandardPageServices::defaults() { return platform::UserDefaults::standard(); }

// The namespace is needed here and in the two methods below: the bare name would find the method
// itself, which would then call itself without end.
void StandardPageServices::applyAppearance(AppAppearance appearance) { fenwarden::applyAppearance(appearance); }

std::string StandardPageServices::systemLanguage() { return fenwarden::systemLanguage(); }

void StandardPageServices::relaunch(const std::optional<std::string>& language, const std::string& page) {
    fenwarden::relaunch(language, page);
}

void StandardPageServices::copyText(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(text));
}

void StandardPageServices::openLink(const std::string& address) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(address)));
}

// Takes the same path as the menu's command.
void StandardPageServices::reportProblem() { reportProblemFromMenu(); }

}  // namespace fenwarden
