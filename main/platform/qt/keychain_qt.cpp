// Generic-password items in the desktop's Secret Service, spoken to over the session bus that Qt already
// holds open: no client library, whose GIO and GObject would stay resident for three calls.
#include "platform/Keychain.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <optional>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QMap>
#include <QTimer>

namespace ovra::platform {
namespace {

struct Secret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

}  // namespace

// The closing answer to a question of the service, caught from its Completed signal.
class SecretPromptAnswer : public QObject {
    Q_OBJECT

  public:
    explicit SecretPromptAnswer(QEventLoop& loop) : loop_(loop) {}

    // Set once the answer came.
    std::optional<bool> dismissed;
    QVariant result;

  public Q_SLOTS:
    void take(bool wasDismissed, const QDBusVariant& value) {
        dismissed = wasDismissed;
        result = value.variant();
        loop_.quit();
    }

  private:
    QEventLoop& loop_;
};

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
const QString promptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
constexpr const char* itemInterface = "org.freedesktop.Secret.Item";

std::atomic<std::chrono::milliseconds::rep> questionLimit{
    std::chrono::milliseconds(std::chrono::minutes(2)).count()};

// Set when the application's event loop has ended: a question asked after that would hold up the exit.
std::atomic<bool> quitting{false};

void noteQuit(QCoreApplication& application) {
    static std::once_flag once;
    std::call_once(once, [&application] {
        QObject::connect(&application, &QCoreApplication::aboutToQuit, [] { quitting = true; });
    });
}

// A path that names an object; "/" stands for none in the service's answers.
bool namesObject(const QDBusObjectPath& path) {
    return !path.path().isEmpty() && path.path() != QLatin1String("/");
}

bool answered(const QDBusMessage& reply, int count) {
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == count;
}

// The answer of a call to an object that is gone: the item was deleted meanwhile.
bool vanished(const QDBusMessage& reply) {
    const QString name = reply.errorName();
    return name == QLatin1String("org.freedesktop.Secret.Error.NoSuchObject") ||
           name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject") ||
           name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod");
}

// No service on the bus and none to start: nothing can be stored.
bool absent(const QDBusMessage& reply) {
    const QString name = reply.errorName();
    return name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

// A refusal goes to the log with its D-Bus error name, the one clue to what went wrong.
void logRefusal(const char* method, const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ErrorMessage)
        std::cerr << "Secret Service " << method << ": " << reply.errorName().toStdString() << ": "
                  << reply.errorMessage().toStdString() << std::endl;
}

void sortByPath(Paths& paths) {
    std::sort(paths.begin(), paths.end(),
              [](const QDBusObjectPath& a, const QDBusObjectPath& b) { return a.path() < b.path(); });
}

// One exchange with the Secret Service: a session for the secrets' transfer, closed when it ends.
class SecretService {
  public:
    // The items that carry the attributes, each list in path order, so that every call of the process picks
    // the same one of duplicates.
    struct Matches {
        Paths unlocked;
        Paths locked;
        bool empty() const { return unlocked.isEmpty() && locked.isEmpty(); }
    };

    SecretService() {
        QCoreApplication* application = QCoreApplication::instance();
        if (application == nullptr) {
            std::cerr << "Secret Service: no application object" << std::endl;
            return;
        }
        noteQuit(*application);
        bus_ = QDBusConnection::sessionBus();
        qDBusRegisterMetaType<Secret>();
        qDBusRegisterMetaType<Attributes>();
        if (!bus_.isConnected()) {
            status_ = KeychainStatus::unavailable;
            return;
        }
        // The session bus is this user's alone, so the secret travels unencrypted as in "plain" sessions.
        const QDBusMessage reply =
            call(servicePath, serviceInterface, "OpenSession",
                 {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
        if (answered(reply, 2)) {
            session_ = reply.arguments().at(1).value<QDBusObjectPath>();
            status_ = KeychainStatus::ok;
        } else if (absent(reply)) {
            status_ = KeychainStatus::unavailable;
        }
    }
    ~SecretService() {
        if (status_ == KeychainStatus::ok)
            call(session_.path(), "org.freedesktop.Secret.Session", "Close", {});
    }
    SecretService(const SecretService&) = delete;
    SecretService& operator=(const SecretService&) = delete;

    // ok when a session is open; otherwise why not.
    KeychainStatus status() const { return status_; }

    std::optional<Matches> search(const Attributes& attributes) {
        const QDBusMessage reply =
            call(servicePath, serviceInterface, "SearchItems", {QVariant::fromValue(attributes)});
        if (!answered(reply, 2)) return std::nullopt;
        Matches matches{qdbus_cast<Paths>(reply.arguments().at(0)),
                        qdbus_cast<Paths>(reply.arguments().at(1))};
        sortByPath(matches.unlocked);
        sortByPath(matches.locked);
        return matches;
    }

    // The match that reads and writes use: an unlocked one; a locked one is unlocked only when there is no
    // other.
    std::optional<QDBusObjectPath> chosen(const Matches& matches) {
        if (!matches.unlocked.isEmpty()) return matches.unlocked.first();
        if (!unlock({matches.locked.first()})) return std::nullopt;
        return matches.locked.first();
    }

    KeychainRead secretOf(const QDBusObjectPath& item) {
        const QDBusMessage reply =
            call(item.path(), itemInterface, "GetSecret", {QVariant::fromValue(session_)});
        if (vanished(reply)) return {KeychainStatus::notFound, {}};
        if (!answered(reply, 1)) return {};
        Secret secret;
        reply.arguments().at(0).value<QDBusArgument>() >> secret;
        return {KeychainStatus::ok, secret.value.toStdString()};
    }

    bool replace(const QDBusObjectPath& item, const QByteArray& data) {
        return answered(
            call(item.path(), itemInterface, "SetSecret", {QVariant::fromValue(secretHolding(data))}), 0);
    }

    // A new item in the default collection.
    bool create(const Attributes& attributes, const QString& label, const QByteArray& data) {
        const std::optional<QDBusObjectPath> collection = defaultCollection();
        if (!collection || !unlock({*collection})) return false;
        QVariantMap properties;
        properties.insert(QStringLiteral("org.freedesktop.Secret.Item.Label"), label);
        Attributes labelled = attributes;
        labelled.insert(QStringLiteral("xdg:schema"), QStringLiteral("local.ovra.generic-password"));
        properties.insert(QStringLiteral("org.freedesktop.Secret.Item.Attributes"),
                          QVariant::fromValue(labelled));
        const QDBusMessage reply = call(collection->path(), "org.freedesktop.Secret.Collection", "CreateItem",
                                        {properties, QVariant::fromValue(secretHolding(data)), true});
        if (!answered(reply, 2)) return false;
        if (namesObject(reply.arguments().at(0).value<QDBusObjectPath>())) return true;
        // Asked first: the answer names the item made.
        const std::optional<QVariant> made = prompted(reply.arguments().at(1).value<QDBusObjectPath>());
        return made && namesObject(qdbus_cast<QDBusObjectPath>(*made));
    }

    // Every match goes, locked ones too (unlocked for it), or a later read would find the one left.
    bool removeAll(const Matches& matches) {
        if (!matches.locked.isEmpty() && !unlock(matches.locked)) return false;
        for (const QDBusObjectPath& item : matches.unlocked + matches.locked) {
            const QDBusMessage reply = call(item.path(), itemInterface, "Delete", {});
            if (vanished(reply)) continue;
            if (!answered(reply, 1)) return false;
            const auto prompt = reply.arguments().at(0).value<QDBusObjectPath>();
            if (namesObject(prompt) && !prompted(prompt)) return false;
        }
        return true;
    }

  private:
    Secret secretHolding(const QByteArray& data) const {
        return {session_, {}, data, QStringLiteral("application/octet-stream")};
    }

    QDBusMessage call(const QString& path, const QString& interface, const char* method,
                      const QVariantList& arguments) {
        QDBusMessage message =
            QDBusMessage::createMethodCall(serviceName, path, interface, QString::fromLatin1(method));
        message.setArguments(arguments);
        const QDBusMessage reply = bus_.call(message);
        logRefusal(method, reply);
        return reply;
    }
    QDBusMessage call(const QString& path, const char* interface, const char* method,
                      const QVariantList& arguments) {
        return call(path, QString::fromLatin1(interface), method, arguments);
    }

    bool unlock(const Paths& objects) {
        const QDBusMessage reply =
            call(servicePath, serviceInterface, "Unlock", {QVariant::fromValue(objects)});
        if (!answered(reply, 2)) return false;
        Paths unlocked = qdbus_cast<Paths>(reply.arguments().at(0));
        const auto prompt = reply.arguments().at(1).value<QDBusObjectPath>();
        if (namesObject(prompt)) {
            // The answer lists what the question unlocked.
            const std::optional<QVariant> answer = prompted(prompt);
            if (!answer) return false;
            unlocked += qdbus_cast<Paths>(*answer);
        }
        return std::all_of(objects.begin(), objects.end(),
                           [&](const QDBusObjectPath& object) { return unlocked.contains(object); });
    }

    // The collection new items go to; a service without one yet gets it made, as the reference client does.
    std::optional<QDBusObjectPath> defaultCollection() {
        const QDBusMessage alias =
            call(servicePath, serviceInterface, "ReadAlias", {QStringLiteral("default")});
        if (!answered(alias, 1)) return std::nullopt;
        if (const auto collection = alias.arguments().at(0).value<QDBusObjectPath>(); namesObject(collection))
            return collection;
        QVariantMap properties;
        properties.insert(QStringLiteral("org.freedesktop.Secret.Collection.Label"),
                          QStringLiteral("默认钥匙串"));
        const QDBusMessage created =
            call(servicePath, serviceInterface, "CreateCollection", {properties, QStringLiteral("default")});
        if (!answered(created, 2)) return std::nullopt;
        if (const auto collection = created.arguments().at(0).value<QDBusObjectPath>();
            namesObject(collection))
            return collection;
        const std::optional<QVariant> made = prompted(created.arguments().at(1).value<QDBusObjectPath>());
        if (!made || !namesObject(qdbus_cast<QDBusObjectPath>(*made))) return std::nullopt;
        return qdbus_cast<QDBusObjectPath>(*made);
    }

    // Lets the service ask the user (a password to unlock a keyring, say) and waits for the closing answer:
    // the operation's result, or nothing when the question was dismissed or was not answered before the time
    // limit, the application's quit, or the service or the bus going away. An unanswered question is
    // withdrawn, so no dialog stays behind for a call that gave up.
    std::optional<QVariant> prompted(const QDBusObjectPath& prompt) {
        if (!namesObject(prompt) || quitting) return std::nullopt;
        QEventLoop loop;
        SecretPromptAnswer answer(loop);
        if (!bus_.connect(serviceName, prompt.path(), promptInterface, QStringLiteral("Completed"), &answer,
                          SLOT(take(bool, QDBusVariant))))
            return std::nullopt;
        QDBusServiceWatcher watcher(serviceName, bus_, QDBusServiceWatcher::WatchForUnregistration);
        QObject::connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, &loop, &QEventLoop::quit);
        const QString local = QStringLiteral("org.freedesktop.DBus.Local");
        bus_.connect({}, QStringLiteral("/org/freedesktop/DBus/Local"), local, QStringLiteral("Disconnected"),
                     &loop, SLOT(quit()));
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &loop,
                         &QEventLoop::quit);
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);

        // Asked without blocking: a bus that ends before the reply would leave a blocking call waiting for
        // good.
        QDBusMessage show = QDBusMessage::createMethodCall(serviceName, prompt.path(), promptInterface,
                                                           QStringLiteral("Prompt"));
        show << QString();
        QDBusPendingCallWatcher showing(bus_.asyncCall(show));
        bool refused = false;
        QObject::connect(&showing, &QDBusPendingCallWatcher::finished, &loop, [&] {
            if (!showing.isError()) return;
            logRefusal("Prompt", showing.reply());
            refused = true;
            loop.quit();
        });
        if (!quitting) {
            limit.start(std::chrono::milliseconds(questionLimit.load()));
            loop.exec();
        }
        bus_.disconnect(serviceName, prompt.path(), promptInterface, QStringLiteral("Completed"), &answer,
                        SLOT(take(bool, QDBusVariant)));
        if (!answer.dismissed) {
            if (!refused && bus_.isConnected()) call(prompt.path(), promptInterface, "Dismiss", {});
            std::cerr << "Secret Service: a question of the keychain went unanswered" << std::endl;
            return std::nullopt;
        }
        if (*answer.dismissed) return std::nullopt;
        return answer.result;
    }

    QDBusConnection bus_{QString()};
    KeychainStatus status_ = KeychainStatus::failed;
    QDBusObjectPath session_;
};

Attributes attributesOf(const std::string& service, const std::string& account) {
    return {{QStringLiteral("service"), QString::fromStdString(service)},
            {QStringLiteral("account"), QString::fromStdString(account)}};
}

}  // namespace

KeychainRead readGenericPassword(const std::string& service, const std::string& account) {
    SecretService secrets;
    if (secrets.status() != KeychainStatus::ok) return {secrets.status(), {}};
    const std::optional<SecretService::Matches> matches = secrets.search(attributesOf(service, account));
    if (!matches) return {};
    if (matches->empty()) return {KeychainStatus::notFound, {}};
    const std::optional<QDBusObjectPath> item = secrets.chosen(*matches);
    if (!item) return {};
    return secrets.secretOf(*item);
}

KeychainStatus writeGenericPassword(const std::string& service, const std::string& account,
                                    const std::string& data) {
    SecretService secrets;
    if (secrets.status() != KeychainStatus::ok) return secrets.status();
    const Attributes attributes = attributesOf(service, account);
    const std::optional<SecretService::Matches> matches = secrets.search(attributes);
    if (!matches) return KeychainStatus::failed;
    const QByteArray bytes = QByteArray::fromStdString(data);
    bool written = false;
    if (matches->empty()) {
        written = secrets.create(attributes, QString::fromStdString(service + " (" + account + ")"), bytes);
    } else {
        const std::optional<QDBusObjectPath> item = secrets.chosen(*matches);
        written = item && secrets.replace(*item, bytes);
    }
    return written ? KeychainStatus::ok : KeychainStatus::failed;
}

KeychainStatus deleteGenericPassword(const std::string& service, const std::string& account) {
    SecretService secrets;
    if (secrets.status() != KeychainStatus::ok) return secrets.status();
    const std::optional<SecretService::Matches> matches = secrets.search(attributesOf(service, account));
    if (!matches) return KeychainStatus::failed;
    if (matches->empty()) return KeychainStatus::notFound;
    return secrets.removeAll(*matches) ? KeychainStatus::ok : KeychainStatus::failed;
}

void setKeychainQuestionLimit(std::chrono::milliseconds limit) {
    questionLimit = limit.count();
}

}  // namespace ovra::platform

#include "keychain_qt.moc"
