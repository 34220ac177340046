/*
 * Posts, replaces and withdraws desktop notifications over D-Bus and remembers those on screen, in
 * memory and in a JSON registry. Apart from the two setters, which act at once, public calls first
 * ask the server for its capabilities. The reply, handled later on the main thread, matches the
 * records to the server that answered, and only then does the call's own work run, so results come
 * through callbacks after the call has returned. Signals from the server drop closed records or
 * pass a chosen action to the responder.
 */
#include "Fenwarden/PlatformUI/DBusNotificationCenter.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

// Before Qt's headers, whose "emit" keyword the logger's member would meet.
#include "Platform/Logging/Logger.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "Platform/Storage/Files.h"
#include "Platform/Storage/Paths.h"

namespace fenwarden {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
constexpr const char* registryName = "notifications.json";
// The registry is ours and small; anything larger is not.
constexpr size_t registryLimit = 1 << 20;

platform::Logger& logger() {
    static platform::Logger log("tech.tavrin.fenwarden", "app");
    return log;
}

constexpr std::string_view attachmentPrefix = "notification-";
constexpr std::string_view attachmentExtension = ".png";

// One notification on screen: our identifier and the server's id, and the
// image file that goes with it.
struct Record {
    std::string identifier;
    uint32_t id = 0;
    std::optional<std::string> category;
    std::map<std::string, std::string> userInfo;
    std::optional<std::filesystem::path> attachment;
};

// An attachment the centre may delete: an image of ours in its own folder.
bool isAttachmentIn(const std::filesystem::path& file, const std::filesystem::path& folder) {
    // A file notification-7.png directly in the folder passes; icon.png, or a file in a subfolder,
    // does not. Paths are compared as written, with no links resolved.
    const std::string name = file.filename().string();
    return !folder.empty() && file.parent_path() == folder && name.starts_with(attachmentPrefix) &&
           name.ends_with(attachmentExtension);
}

// Files that are not the centre's own are left alone, so a caller may post an image from
// elsewhere. A file already gone is no error.
void removeAttachment(const std::optional<std::filesystem::path>& file, const std::filesystem::path& folder) {
    if (!file || !isAttachmentIn(*file, folder)) return;
    std::error_code ignored;
    std::filesystem::remove(*file, ignored);
}

DeliveredNotification deliveredOf(const Record& record) {
    return {record.identifier, record.category, record.userInfo};
}

// A registry we did not write, or cannot read, counts as empty and is
// replaced at the next write.
std::optional<nlohmann::json> readRegistry(const std::filesystem::path& file) {
    struct stat status{};
    // lstat does not follow a symbolic link, so a link in place of the registry fails the
    // regular-file test below instead of being read through.
    if (::lstat(file.c_str(), &status) != 0) return std::nullopt;
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        logger().error("Ignoring a notification registry that is not ours");
        return std::nullopt;
    }
    const auto text = platform::readTextFile(file, registryLimit);
    if (!text) return std::nullopt;
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    return json;
}

// Needs a string identifier and an unsigned id: an id of 7 is taken, while -7 or "7" rejects the
// entry. The other fields are optional, and one of the wrong type is left out without losing the
// record.
std::optional<Record> recordFrom(const nlohmann::json& json, const std::filesystem::path& folder) {
    if (!json.is_object()) return std::nullopt;
    const auto identifier = json.find("identifier");
    const auto id = json.find("id");
    if (identifier == json.end() || !identifier->is_string() || id == json.end() || !id->is_number_unsigned())
        return std::nullopt;
    Record record{identifier->get<std::string>(), id->get<uint32_t>(), std::nullopt, {}, std::nullopt};
    if (const auto category = json.find("category"); category != json.end() && category->is_string())
        record.category = category->get<std::string>();
    if (const auto info = json.find("userInfo"); info != json.end() && info->is_object())
        for (const auto& [key, value] : info->items())
            if (value.is_string()) record.userInfo[key] = value.get<std::string>();
    if (const auto file = json.find("attachment"); file != json.end() && file->is_string()) {
        const std::filesystem::path attachment = file->get<std::string>();
        // The path comes from a file, so it is checked again before it may become something the
        // centre deletes.
        if (isAttachmentIn(attachment, folder)) record.attachment = attachment;
    }
    return record;
}

nlohmann::json jsonOf(const Record& record) {
    nlohmann::json json{{"identifier", record.identifier}, {"id", record.id}, {"userInfo", record.userInfo}};
    if (record.category) json["category"] = *record.category;
    if (record.attachment) json["attachment"] = record.attachment->string();
    return json;
}

}  // namespace

// Lives on the main thread; answers and signals arrive there.
class NotificationCenterState final : public QObject {
    Q_OBJECT

public:
    NotificationCenterState(const QDBusConnection& bus, std::filesystem::path folder)
        : bus(bus), folder(std::move(folder)), watcher(service, bus, QDBusServiceWatcher::WatchForOwnerChange) {
        // Records are loaded before the sweep, which would otherwise take every attachment for a
        // leftover and delete it.
        load();
        sweep();
        // An empty new owner means that the server left the bus; adopt then drops the records.
        connect(&watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString&, const QString& owner) { adopt(owner.toStdString()); });
        // The empty service name takes the signal from any sender; closed and invoked compare the
        // sender themselves. The constructor's parameter hides the member of the same name, hence
        // the explicit this.
        this->bus.connect(QString(), objectPath, interface, QStringLiteral("NotificationClosed"), this,
                          SLOT(closed(uint, uint, QDBusMessage)));
        this->bus.connect(QString(), objectPath, interface, QStringLiteral("ActionInvoked"), this,
                          SLOT(invoked(uint, QString, QDBusMessage)));
    }

    // Asks the server what it can do; `then` learns whether it answered,
    // after the records were matched to the server that did.
    void withServer(std::function<void(bool)> then) {
        call(QDBusMessage::createMethodCall(service, objectPath, interface, QStringLiteral("GetCapabilities")),
             [this, then = std::move(then)](const QDBusMessage& reply) {
                 const bool answered = reply.type() == QDBusMessage::ReplyMessage;
                 showsActions = answered && reply.arguments().value(0).toStringList().contains(QStringLiteral("actions"));
                 // A reply's service is the sender's unique bus name. When there is no answer, the
                 // empty name clears the records, so the callback sees either this server's
                 // records or none.
                 adopt(answered ? reply.service().toStdString() : std::string());
                 then(answered);
             });
    }

    // Runs `then` with the reply on the main thread.
    void call(const QDBusMessage& message, std::function<void(const QDBusMessage&)> then) {
        // The watcher is a child of this object and is destroyed with it, so the callback does not
        // run afterwards. That is what lets the callers below capture the state by reference.
        auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(message), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this,
                [then = std::move(then)](QDBusPendingCallWatcher* finished) {
                    finished->deleteLater();
                    then(finished->reply());
                });
    }

    // The server now on the bus: when it is another one than the records
    // were made with, its ids mean nothing to it, and the records go
    // without closing anything.
    void adopt(const std::string& owner) {
        // The same owner keeps the records, as when a new run finds the last run's server still
        // there. With :1.42 in the registry and :1.97 on the bus they are dropped.
        if (owner == server) return;
        server = owner;
        for (const auto& record : records) removeAttachment(record.attachment, folder);
        records.clear();
        save();
    }

    Record* find(const std::string& identifier) {
        const auto found = std::find_if(records.begin(), records.end(),
                                        [&](const Record& record) { return record.identifier == identifier; });
        return found == records.end() ? nullptr : &*found;
    }

    void forget(uint32_t id) {
        forgetIf([&](const Record& record) { return record.id == id; });
    }

    // Drops the records that match, with their attachments.
    void forgetIf(const std::function<bool(const Record&)>& matches) {
        std::erase_if(records, [&](const Record& record) {
            if (!matches(record)) return false;
            removeAttachment(record.attachment, folder);
            return true;
        });
        save();
    }

    // Attachments no record keeps were left by a run that ended before
    // their notifications went.
    void sweep() {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            const auto file = entry.path();
            const bool kept = std::any_of(records.begin(), records.end(),
                                          [&](const Record& record) { return record.attachment == file; });
            // Other files in the folder, the registry among them, fail the name test in
            // removeAttachment and stay.
            if (!kept) removeAttachment(file, folder);
        }
    }

    void close(const std::vector<std::string>& identifiers) {
        for (const auto& identifier : identifiers) {
            const Record* record = find(identifier);
            if (!record) continue;
            auto message = QDBusMessage::createMethodCall(service, objectPath, interface,
                                                          QStringLiteral("CloseNotification"));
            message << record->id;
            // Sent without waiting for a reply, and the record goes at once; a NotificationClosed
            // signal that follows finds nothing left to drop.
            bus.send(message);
            // Erases the element that the record pointer refers to, so the pointer must not be
            // used after this.
            forget(record->id);
        }
    }

    // Appends to the records, so it belongs on a new object only. Without a stored server name the
    // name stays empty, and the first server to answer discards what was loaded.
    void load() {
        if (folder.empty()) return;
        const auto json = readRegistry(folder / registryName);
        if (!json) return;
        if (const auto owner = json->find("server"); owner != json->end() && owner->is_string())
            server = owner->get<std::string>();
        if (const auto list = json->find("notifications"); list != json->end() && list->is_array())
            for (const auto& each : *list)
                if (auto record = recordFrom(each, folder)) records.push_back(std::move(*record));
    }

    // Rewrites the whole registry. With an empty folder path, or a folder that cannot be made, the
    // records live in memory only.
    void save() const {
        if (folder.empty() || !platform::makeFolder(folder, 0700)) return;
        nlohmann::json list = nlohmann::json::array();
        for (const auto& record : records) list.push_back(jsonOf(record));
        const nlohmann::json json{{"server", server}, {"notifications", list}};
        if (!platform::writeFileAtomically(folder / registryName, json.dump(), 0600))
            logger().error("Cannot write the notification registry");
    }

    QDBusConnection bus;
    std::filesystem::path folder;
    QDBusServiceWatcher watcher;
    std::string server;  // unique bus name of the server the records belong to
    bool showsActions = false;  // the server's last answer listed "actions"
    std::vector<Record> records;
    std::map<std::string, std::vector<NotificationAction>> categories;
    NotificationCenter::Responder responder;

public slots:
    // Qt fills the trailing QDBusMessage with the signal itself, which is how the sender is known.
    void closed(uint id, uint, const QDBusMessage& message) {
        if (fromServer(message)) forget(id);
    }

    // Only the server's own signals about our notifications count: anyone on
    // the bus could send this one, and an action may allow a program.
    void invoked(uint id, const QString& action, const QDBusMessage& message) {
        if (!fromServer(message)) return;
        // An id with no record belongs to another program's notification or to one already gone,
        // and is ignored.
        const auto record = std::find_if(records.begin(), records.end(), [&](const Record& each) { return each.id == id; });
        if (record == records.end() || !responder) return;
        responder(NotificationResponse{deliveredOf(*record), action.toStdString()});
    }

private:
    // Until a server is known its name is empty, and no signal counts.
    bool fromServer(const QDBusMessage& message) const {
        return !server.empty() && message.service().toStdString() == server;
    }
};

struct DBusNotificationCenter::State {
    std::unique_ptr<NotificationCenterState> object;
};

DBusNotificationCenter::DBusNotificationCenter(const QDBusConnection& bus, std::filesystem::path registryFolder)
    : state(std::make_shared<State>(State{std::make_unique<NotificationCenterState>(bus, std::move(registryFolder))})) {}

DBusNotificationCenter::~DBusNotificationCenter() = default;

// Never deleted, so its destructor does not run while the process exits.
DBusNotificationCenter& DBusNotificationCenter::shared() {
    static auto* center =
        new DBusNotificationCenter(QDBusConnection::sessionBus(), platform::Paths::shared().applicationRuntimeFolder());
    return *center;
}

// Takes two round trips: capabilities, then Notify. The record is made only when the second
// succeeds, since only then is the id known; on either failure the centre deletes its own
// attachment and reports false.
void DBusNotificationCenter::add(NotificationRequest request, Posted done) {
    NotificationCenterState& center = *state->object;
    center.withServer([&center, request = std::move(request), done = std::move(done)](bool answered) {
        if (!answered) {
            removeAttachment(request.attachment, center.folder);
            if (done) done(false);
            return;
        }
        // Looked up after withServer matched the records, so an id found here is one this server
        // gave. The pointer is used before a later reply can change the records.
        const Record* earlier = center.find(request.identifier);
        QStringList actions;
        // The list is flat, identifier then title, so two actions make four strings. A category
        // that was not registered adds none.
        if (request.category && center.showsActions)
            for (const auto& action : center.categories[*request.category])
                actions << QString::fromStdString(action.identifier) << QString::fromStdString(action.title);
        QVariantMap hints;
        if (request.attachment)
            hints[QStringLiteral("image-path")] = QUrl::fromLocalFile(QString::fromStdString(request.attachment->string())).toString();
        auto message = QDBusMessage::createMethodCall(service, objectPath, interface, QStringLiteral("Notify"));
        // An id of 0 asks for a new notification; an earlier id replaces that one. The 0u and
        // int(-1) fix the argument types, which D-Bus matches by signature.
        message << QStringLiteral("Fenwarden") << (earlier ? earlier->id : 0u) << QString()
                << QString::fromStdString(request.title) << QString::fromStdString(request.body) << actions << hints
                << int(-1);
        center.call(message, [&center, request, done](const QDBusMessage& reply) {
            const bool accepted = reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1;
            if (accepted) {
                // The server may have changed since the first reply. Adopting must come before the
                // push: a new owner clears all records, and would take the new one with them.
                center.adopt(reply.service().toStdString());
                const uint32_t id = reply.arguments().front().toUInt();
                // Keeps identifiers and ids unique, which find and invoked rely on. If "a" is on
                // screen as 7 and the reply to its new post is 9, the record with 7 goes, and so
                // does a record "b" that held 9.
                center.forgetIf([&](const Record& record) {
                    return record.identifier == request.identifier || record.id == id;
                });
                center.records.push_back({request.identifier, id, request.category, request.userInfo,
                                          request.attachment});
                center.save();
            } else {
                removeAttachment(request.attachment, center.folder);
            }
            if (done) done(accepted);
        });
    });
}

void DBusNotificationCenter::removeDelivered(const std::vector<std::string>& identifiers) {
    NotificationCenterState& center = *state->object;
    // With no answer the records are already empty, so close sends nothing.
    center.withServer([&center, identifiers](bool) { center.close(identifiers); });
}

void DBusNotificationCenter::removeAllDelivered() {
    NotificationCenterState& center = *state->object;
    center.withServer([&center](bool) {
        // Collected first because close erases from the records being walked.
        std::vector<std::string> identifiers;
        for (const auto& record : center.records) identifiers.push_back(record.identifier);
        center.close(identifiers);
    });
}

// Lists what the records hold, not what the server reports; without a server the list is empty.
void DBusNotificationCenter::delivered(DeliveredList done) {
    NotificationCenterState& center = *state->object;
    center.withServer([&center, done = std::move(done)](bool) {
        std::vector<DeliveredNotification> list;
        for (const auto& record : center.records) list.push_back(deliveredOf(record));
        if (done) done(std::move(list));
    });
}

// There is no permission to ask for: a server that answers shows what we
// post; without one nothing can be shown.
void DBusNotificationCenter::authorizationStatus(Authorization done) {
    state->object->withServer([done = std::move(done)](bool answered) {
        if (done) done(answered ? NotificationAuthorization::authorized : NotificationAuthorization::denied);
    });
}

void DBusNotificationCenter::requestAuthorization(Granted done) {
    state->object->withServer([done = std::move(done)](bool answered) {
        if (done) done(answered);
    });
}

// Replaces the whole set, and affects only notifications sent from now on. Of two categories with
// the same identifier, the later wins.
void DBusNotificationCenter::setCategories(std::vector<NotificationCategory> categories) {
    auto& known = state->object->categories;
    known.clear();
    for (auto& category : categories) known[category.identifier] = std::move(category.actions);
}

void DBusNotificationCenter::setResponder(Responder responder) { state->object->responder = std::move(responder); }

}  // namespace fenwarden

#include "DBusNotificationCenter.moc"
