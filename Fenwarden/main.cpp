#include <QApplication>

#include "Fenwarden/PlatformUI/QtMainExecutor.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Storage/UserDefaults.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // Before any service exists: services queue main work from their first moment.
    fenwarden::QtMainExecutor executor;
    platform::DispatchQueue::setMainExecutor(&executor);
    QObject::connect(&application, &QCoreApplication::aboutToQuit,
                     [] { platform::UserDefaults::standard().synchronize(); });
    const int status = QApplication::exec();
    platform::DispatchQueue::setMainExecutor(nullptr);
    return status;
}
