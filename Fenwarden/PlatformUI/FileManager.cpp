#include "Fenwarden/PlatformUI/FileManager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace fenwarden {

namespace {

constexpr int answerWait = 2000;  // ms

QUrl fileURL(const std::filesystem::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }

bool showItem(const std::filesystem::path& path, const QDBusConnection& bus) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems");
    // File managers take URIs: a blank or "%" in a name must be escaped.
    call << QStringList{fileURL(path).toString(QUrl::FullyEncoded)} << QString();
    // Answered before the caller goes on: the application may end right after.
    const QDBusMessage reply = bus.call(call, QDBus::Block, answerWait);
    return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace

bool revealInFileManager(const std::filesystem::path& path) {
    return revealInFileManager(path, QDBusConnection::sessionBus(),
                               [](const std::filesystem::path& folder) { return QDesktopServices::openUrl(fileURL(folder)); });
}

bool revealInFileManager(const std::filesystem::path& path, const QDBusConnection& bus, const FolderOpener& openFolder) {
    if (bus.isConnected() && showItem(path, bus)) return true;
    return openFolder(path.parent_path());
}

}  // namespace fenwarden
