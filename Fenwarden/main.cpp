#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QDBusConnection>

#include <sys/syscall.h>
#include <unistd.h>

#include "Fenwarden/App/AppDelegate.h"
#include "Fenwarden/App/AppServices.h"
#include "Fenwarden/Core/Languages.h"
#include "Fenwarden/PlatformUI/AppShell.h"
#include "Fenwarden/PlatformUI/CommandLineFiles.h"
#include "Fenwarden/PlatformUI/QtMainExecutor.h"
#include "Fenwarden/PlatformUI/StatusItem.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/Support/Fatal.h"

int main(int argc, char** argv) {
    if (::syscall(SYS_gettid) != ::getpid()) platform::detail::fatalError("The application must start on the main thread");
    QApplication application(argc, argv);
    // Message boxes and window titles name the program as its users know it.
    QApplication::setApplicationDisplayName(QStringLiteral("Fenwarden"));
    // The application lives in its status item: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    // Before any service exists: services queue main work from their first moment.
    fenwarden::QtMainExecutor executor;
    platform::DispatchQueue::setMainExecutor(&executor);
    QObject::connect(&application, &QCoreApplication::aboutToQuit,
                     [] { platform::UserDefaults::standard().synchronize(); });
    // Before any text is looked up.
    platform::Localization::setMainLanguage(fenwarden::interfaceLanguage());

    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    fenwarden::StatusItem statusItem(QDBusConnection::sessionBus(), desktops ? desktops : "");
    fenwarden::SharedAppServices services(statusItem.menu());
    fenwarden::QtAppShell shell(statusItem, services);
    const auto delegate = fenwarden::AppDelegate::make(services, shell, platform::UserDefaults::standard());
    delegate->openFiles(fenwarden::openedFiles(QCoreApplication::arguments().mid(1), std::filesystem::current_path()));
    // The launch runs in the event loop, which is what ends the application.
    platform::DispatchQueue::main().async([&delegate] { delegate->applicationDidFinishLaunching(); });

    const int status = QApplication::exec();
    platform::DispatchQueue::setMainExecutor(nullptr);
    return status;
}
