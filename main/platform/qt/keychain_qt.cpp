// Generic-password items in the desktop's Secret Service, spoken to over the session bus that Qt already
// holds open: no client library, whose GIO and GObject would stay resident for three calls.
#include "platform/Keychain.hpp"

#include <memory>
#include <optional>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QMap>

namespace ovra::platform {
namespace {

struct Secret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

}  // namespace
}  // namespace ovra::platform

Q_DECLARE_METATYPE(ovra::platform::Secret)

namespace ovra::platform {
namespace {

QDBusArgument& operator<<(QDBusArgument& argument, const Secret& secret) {
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Secret& secret) {
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

using Attributes = QMap<QString, QString>;
using Paths = QList<QDBusObjectPath>;

const QString serviceName = QStringLiteral("org.freedesktop.secrets");
const QString servicePath = QStringLiteral("/org/freedesktop/secrets");
const QString noPath = QStringLiteral("/");
constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
constexpr const char* itemLabel = "org.freedesktop.Secret.Item.Label";
constexpr const char* itemAttributes = "org.freedesktop.Secret.Item.Attributes";

// QtDBus needs an application object; a command-line tool without one gets one for the call.
std::unique_ptr<QCoreApplication> applicationIfMissing() {
    if (QCoreApplication::instance() != nullptr) return nullptr;
    static int argc = 1;
    static char name[] = "ovra";
    static char* argv[] = {name, nullptr};
    return std::make_unique<QCoreApplication>(argc, argv);
}

// One exchange with the Secret Service: a session for the secrets' transfer, closed when it ends.
class SecretService {
  public:
    SecretService() : bus_(QDBusConnection::sessionBus()) {
        qDBusRegisterMetaType<Secret>();
        qDBusRegisterMetaType<Attributes>();
        if (!bus_.isConnected()) return;
        // The session bus is this user's alone, so the secret travels unencrypted as in "plain" sessions.
        const QDBusMessage reply =
            call(servicePath, serviceInterface, "OpenSession",
                 {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
        if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2)
            session_ = reply.arguments().at(1).value<QDBusObjectPath>();
    }
    ~SecretService() {
        if (session_) call(session_->path(), "org.freedesktop.Secret.Session", "Close", {});
    }
    SecretService(const SecretService&) = delete;
    SecretService& operator=(const SecretService&) = delete;

    bool available() const { return session_.has_value(); }

    // The items that carry `attributes`, unlocked first; nullopt when the service fails or stays locked.
    std::optional<Paths> find(const Attributes& attributes) {
        const QDBusMessage reply =
            call(servicePath, serviceInterface, "SearchItems", {QVariant::fromValue(attributes)});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return std::nullopt;
        Paths unlocked = qdbus_cast<Paths>(reply.arguments().at(0));
        const Paths locked = qdbus_cast<Paths>(reply.arguments().at(1));
        if (!locked.isEmpty()) {
            if (!unlock(locked)) return std::nullopt;
            unlocked += locked;
        }
        return unlocked;
    }

    std::optional<QByteArray> secretOf(const QDBusObjectPath& item) {
        const QDBusMessage reply =
            call(item.path(), "org.freedesktop.Secret.Item", "GetSecret", {QVariant::fromValue(*session_)});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
        Secret secret;
        reply.arguments().at(0).value<QDBusArgument>() >> secret;
        return secret.value;
    }

    // Replaces the data of the first item that carries `attributes`, or creates one in the default keyring.
    bool store(const Attributes& attributes, const QString& label, const QByteArray& data) {
        const std::optional<Paths> items = find(attributes);
        if (!items) return false;
        if (!items->isEmpty()) {
            const QDBusMessage reply = call(items->first().path(), "org.freedesktop.Secret.Item", "SetSecret",
                                            {QVariant::fromValue(secretHolding(data))});
            return reply.type() == QDBusMessage::ReplyMessage;
        }
        const std::optional<QDBusObjectPath> collection = defaultCollection();
        if (!collection || !unlock({*collection})) return false;
        QVariantMap properties;
        properties.insert(itemLabel, label);
        Attributes labelled = attributes;
        labelled.insert(QStringLiteral("xdg:schema"), QStringLiteral("local.ovra.generic-password"));
        properties.insert(itemAttributes, QVariant::fromValue(labelled));
        const QDBusMessage reply = call(collection->path(), "org.freedesktop.Secret.Collection", "CreateItem",
                                        {properties, QVariant::fromValue(secretHolding(data)), true});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return false;
        const auto prompt = reply.arguments().at(1).value<QDBusObjectPath>();
        if (prompt.path() == noPath) return true;
        // A question the user dismissed leaves no item behind.
        const std::optional<Paths> stored = prompted(prompt) ? find(attributes) : std::nullopt;
        return stored && !stored->isEmpty();
    }

    // Deletes every item that carries `attributes`; false when one stays.
    bool removeAll(const Attributes& attributes, const Paths& items) {
        bool asked = false;
        for (const QDBusObjectPath& item : items) {
            const QDBusMessage reply = call(item.path(), "org.freedesktop.Secret.Item", "Delete", {});
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return false;
            const auto prompt = reply.arguments().at(0).value<QDBusObjectPath>();
            if (prompt.path() == noPath) continue;
            if (!prompted(prompt)) return false;
            asked = true;
        }
        if (!asked) return true;
        const std::optional<Paths> left = find(attributes);
        return left && left->isEmpty();
    }

  private:
    Secret secretHolding(const QByteArray& data) const {
        return {*session_, {}, data, QStringLiteral("application/octet-stream")};
    }

    QDBusMessage call(const QString& path, const char* interface, const char* method,
                      const QVariantList& arguments) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            serviceName, path, QString::fromLatin1(interface), QString::fromLatin1(method));
        message.setArguments(arguments);
        return bus_.call(message);
    }

    bool unlock(const Paths& objects) {
        const QDBusMessage reply =
            call(servicePath, serviceInterface, "Unlock", {QVariant::fromValue(objects)});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return false;
        if (qdbus_cast<Paths>(reply.arguments().at(0)).size() == objects.size()) return true;
        if (!prompted(reply.arguments().at(1).value<QDBusObjectPath>())) return false;
        // Asked again: a dismissed question unlocked nothing.
        const QDBusMessage again =
            call(servicePath, serviceInterface, "Unlock", {QVariant::fromValue(objects)});
        return again.arguments().size() == 2 &&
               qdbus_cast<Paths>(again.arguments().at(0)).size() == objects.size();
    }

    std::optional<QDBusObjectPath> defaultCollection() {
        const QDBusMessage reply =
            call(servicePath, serviceInterface, "ReadAlias", {QStringLiteral("default")});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
        const auto collection = reply.arguments().at(0).value<QDBusObjectPath>();
        if (collection.path() == noPath) return std::nullopt;
        return collection;
    }

    // Lets the service ask the user (to unlock a keyring, say) and waits until the question is closed;
    // true when it was shown and closed, whatever the answer, which the caller reads from the service.
    bool prompted(const QDBusObjectPath& prompt) {
        if (prompt.path() == noPath) return true;
        QEventLoop loop;
        QDBusServiceWatcher watcher(serviceName, bus_, QDBusServiceWatcher::WatchForUnregistration);
        QObject::connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, &loop, &QEventLoop::quit);
        if (!bus_.connect(serviceName, prompt.path(), QStringLiteral("org.freedesktop.Secret.Prompt"),
                          QStringLiteral("Completed"), &loop, SLOT(quit())))
            return false;
        const QDBusMessage shown =
            call(prompt.path(), "org.freedesktop.Secret.Prompt", "Prompt", {QString()});
        if (shown.type() != QDBusMessage::ReplyMessage) return false;
        loop.exec();
        return true;
    }

    QDBusConnection bus_;
    std::optional<QDBusObjectPath> session_;
};

Attributes attributesOf(const std::string& service, const std::string& account) {
    return {{QStringLiteral("service"), QString::fromStdString(service)},
            {QStringLiteral("account"), QString::fromStdString(account)}};
}

}  // namespace

KeychainRead readGenericPassword(const std::string& service, const std::string& account) {
    const auto application = applicationIfMissing();
    SecretService secrets;
    if (!secrets.available()) return {};
    const std::optional<Paths> items = secrets.find(attributesOf(service, account));
    if (!items) return {};
    if (items->isEmpty()) return {KeychainStatus::notFound, {}};
    const std::optional<QByteArray> data = secrets.secretOf(items->first());
    if (!data) return {};
    return {KeychainStatus::ok, data->toStdString()};
}

KeychainStatus writeGenericPassword(const std::string& service, const std::string& account,
                                    const std::string& data) {
    const auto application = applicationIfMissing();
    SecretService secrets;
    if (!secrets.available()) return KeychainStatus::failed;
    const QString label = QString::fromStdString(service + " (" + account + ")");
    return secrets.store(attributesOf(service, account), label, QByteArray::fromStdString(data))
               ? KeychainStatus::ok
               : KeychainStatus::failed;
}

KeychainStatus deleteGenericPassword(const std::string& service, const std::string& account) {
    const auto application = applicationIfMissing();
    SecretService secrets;
    if (!secrets.available()) return KeychainStatus::failed;
    const Attributes attributes = attributesOf(service, account);
    const std::optional<Paths> items = secrets.find(attributes);
    if (!items) return KeychainStatus::failed;
    if (items->isEmpty()) return KeychainStatus::notFound;
    return secrets.removeAll(attributes, *items) ? KeychainStatus::ok : KeychainStatus::failed;
}

}  // namespace ovra::platform
