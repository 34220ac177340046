/*
 * Starts a second, detached copy of the running executable without arguments, ends this one
 * through Qt, and builds the shared language restart on top of both.
 */
#include "Fenwarden/PlatformUI/QtInstanceRestart.h"

#include <QCoreApplication>
#include <QProcess>

#include "Platform/Localization/Localization.h"
#include "Platform/Storage/Paths.h"

namespace fenwarden {

bool QtInstanceRestart::startNewInstance() {
    return QProcess::startDetached(QString::fromStdString(platform::Paths::shared().executable().string()), {});
}

void QtInstanceRestart::terminate() { QCoreApplication::quit(); }

LanguageRestart& LanguageRestart::shared() {
    // Neither object is ever deleted, so references to them stay valid during static destruction
    // at exit.
    static auto* instance = new QtInstanceRestart;
    static auto* restart = new LanguageRestart(platform::UserDefaults::standard(), *instance,
                                               platform::Localization::main().language(),
                                               platform::Paths::processVariable);
    return *restart;
}

}  // namespace fenwarden
