/*
 * Plays a Secret Service on D-Bus from items held in memory. handleMessage writes each call down
 * and sends the reply that answer picks by interface and path. Work that needs the user's consent
 * is not done at once: ask stores it under a new prompt path, and it runs when the client calls
 * Prompt there and the behaviour accepts. complete then reports the outcome with a Completed
 * signal. Replies and signals need the event loop of the thread that owns the object, so a test
 * must keep that loop running while a client waits.
 */
#include "tests/platform/FakeSecretService.hpp"

#include <algorithm>

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QTimer>

namespace ovra::test {
namespace {

using Paths = QList<QDBusObjectPath>;

const QString serviceName = QStringLiteral("org.freedesktop.secrets");
const QString root = QStringLiteral("/org/freedesktop/secrets");
const QString collectionPath = root + QStringLiteral("/collection/login");
const QString isLocked = QStringLiteral("org.freedesktop.Secret.Error.IsLocked");

// The elements must be QDBusObjectPath for the list to travel as "ao"; plain strings would go out
// as "as", a different signature.
QVariant pathsOf(const QStringList& paths) {
    Paths list;
    for (const QString& path : paths) list << QDBusObjectPath(path);
    return QVariant::fromValue(list);
}

QVariant path(const QString& path) {
    return QVariant::fromValue(QDBusObjectPath(path));
}

// The (oayays) secret structure: session, parameters, value, content type.
QByteArray secretValue(const QVariant& argument) {
    // The structure arrives as a raw stream, so the fields have to be read in the order of the
    // signature even though only the third is wanted.
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
    const QDBusArgument structure = argument.value<QDBusArgument>();
    structure.beginStructure();
    structure >> session >> parameters >> value >> contentType;
    structure.endStructure();
    return value;
}

// Counterpart of secretValue, writing the same four fields in the same order. The parameters stay
// empty because a plain session encrypts nothing.
QVariant secretHolding(const QByteArray& value) {
    QDBusArgument structure;
    structure.beginStructure();
    structure << QDBusObjectPath(root + QStringLiteral("/session/1")) << QByteArray() << value
              << QStringLiteral("text/plain");
    structure.endStructure();
    return QVariant::fromValue(structure);
}

}  // namespace

// The object's address makes the connection name unique among living fakes; Qt would hand out the
// same connection again for a repeated name. The two flags start from behaviour_ and not from the
// parameter, which has been moved from by then.
FakeSecretService::FakeSecretService(const QString& busAddress, Behaviour behaviour)
    : connectionName_(QStringLiteral("fake-secret-service-") +
                      QString::number(reinterpret_cast<quintptr>(this))),
      bus_(QDBusConnection::connectToBus(busAddress, connectionName_)),
      behaviour_(std::move(behaviour)),
      aliased_(behaviour_.defaultCollection),
      collectionLocked_(behaviour_.collectionLocked) {
    qDBusRegisterMetaType<Attributes>();
    // SubPath sends calls for every path below the root here, so items and prompts need no
    // registration of their own. The service name comes last: a client that sees it finds the
    // objects in place.
    bus_.registerVirtualObject(root, this, QDBusConnection::SubPath);
    bus_.registerService(serviceName);
}

FakeSecretService::~FakeSecretService() {
    bus_.unregisterObject(root, QDBusConnection::UnregisterTree);
    // Qt keeps a named connection in its own table until it is disconnected by that name.
    QDBusConnection::disconnectFromBus(connectionName_);
}

// The counter is shared with the prompts in ask. The first item of a new fake gets
// ".../collection/login/1"; if a prompt took 1 before, the item gets 2. items_ sorts paths as
// text, so path order is the order of adding only while the numbers have equally many digits: "10"
// sorts before "2".
QString FakeSecretService::add(const Attributes& attributes, const QByteArray& secret, bool locked) {
    const QString itemPath = collectionPath + QStringLiteral("/") + QString::number(++serial_);
    items_[itemPath] = {attributes, secret, locked};
    return itemPath;
}

// The connection and the objects stay; clients learn of the departure from the bus, which
// announces that the name has lost its owner.
void FakeSecretService::leave() {
    bus_.unregisterService(serviceName);
}

QString FakeSecretService::introspect(const QString&) const {
    return {};
}

// The call is noted before it is answered, so refused calls are on record too. Unlocking two
// objects is noted as "Unlock 2". Returning true tells Qt that the message was handled, which
// keeps it from sending an error reply of its own.
bool FakeSecretService::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
    std::string call = message.member().toStdString();
    if (message.member() == QLatin1String("Unlock"))
        call += " " + std::to_string(qdbus_cast<Paths>(message.arguments().value(0)).size());
    calls_.push_back(call);
    bus_.send(answer(message));
    return true;
}

// The path is checked along with the interface. A deleted item, a finished prompt, or the
// collection before it has its alias all fall through to the error at the end. The handlers rely
// on this and look up their path without checking again.
QDBusMessage FakeSecretService::answer(const QDBusMessage& message) {
    const QString path = message.path();
    const QString interface = message.interface();
    if (interface == QLatin1String("org.freedesktop.Secret.Service")) return service(message);
    if (interface == QLatin1String("org.freedesktop.Secret.Session")) return message.createReply();
    if (interface == QLatin1String("org.freedesktop.Secret.Prompt") && questions_.count(path) != 0)
        return question(message, path);
    if (interface == QLatin1String("org.freedesktop.Secret.Collection") && path == collectionPath && aliased_)
        return collection(message);
    if (interface == QLatin1String("org.freedesktop.Secret.Item") && items_.count(path) != 0)
        return item(message, path);
    // What gnome-keyring answers for an object it does not have.
    return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                    QStringLiteral("Object does not exist at path ") + path);
}

QDBusMessage FakeSecretService::service(const QDBusMessage& message) {
    const QString member = message.member();
    const QVariantList arguments = message.arguments();
    if (member == QLatin1String("OpenSession")) {
        // Any algorithm but "plain" is refused, since secrets are sent and read here without
        // encryption.
        if (arguments.value(0).toString() != QLatin1String("plain"))
            return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
                                            QStringLiteral("only plain sessions"));
        return message.createReply(
            {QVariant::fromValue(QDBusVariant(QString())), path(root + QStringLiteral("/session/1"))});
    }
    if (member == QLatin1String("SearchItems")) {
        const Attributes wanted = qdbus_cast<Attributes>(arguments.value(0));
        QStringList unlocked;
        QStringList lockedOnes;
        for (const auto& [itemPath, entry] : items_) {
            // An item matches when it has every wanted attribute; further attributes of its own do
            // not matter, and an empty request matches everything.
            const bool matches = std::all_of(
                wanted.keyValueBegin(), wanted.keyValueEnd(),
                [&](const auto& pair) { return entry.attributes.value(pair.first) == pair.second; });
            if (matches) (locked(entry) ? lockedOnes : unlocked) << itemPath;
        }
        // searches_ counts only under this behaviour. The first search lists matches in path
        // order, the second in reverse, the third in path order again.
        if (behaviour_.alternateOrder && ++searches_ % 2 == 0) {
            std::reverse(unlocked.begin(), unlocked.end());
            std::reverse(lockedOnes.begin(), lockedOnes.end());
        }
        // The reply still names the erased paths, so the client's next call on one of them gets
        // the error for an object that does not exist.
        if (behaviour_.deleteAfterSearch)
            for (const QString& itemPath : unlocked + lockedOnes) items_.erase(itemPath);
        return message.createReply({pathsOf(unlocked), pathsOf(lockedOnes)});
    }
    if (member == QLatin1String("Unlock")) {
        QStringList open;
        QStringList closed;
        // An item is closed by its own flag or by the collection's. A path the fake does not know
        // counts as open.
        for (const QDBusObjectPath& object : qdbus_cast<Paths>(arguments.value(0))) {
            const QString objectPath = object.path();
            const bool isClosed = objectPath == collectionPath
                                      ? collectionLocked_
                                      : items_.count(objectPath) && locked(items_[objectPath]);
            (isClosed ? closed : open) << objectPath;
        }
        // The path "/" stands for "no prompt needed" in a reply.
        if (closed.isEmpty()) return message.createReply({pathsOf(open), path(QStringLiteral("/"))});
        // Nothing is unlocked yet: this runs when the prompt is accepted, and so holds its own
        // copy of the list. The count check matters because operator[] would create a blank item
        // for the collection's path or for an item deleted in the meantime.
        const QString asked = ask([this, closed] {
            for (const QString& objectPath : closed) {
                if (objectPath == collectionPath) collectionLocked_ = false;
                if (items_.count(objectPath)) items_[objectPath].locked = false;
            }
            return pathsOf(closed);
        });
        // Objects that were open are reported right away; the closed ones come with the result of
        // the prompt.
        return message.createReply({pathsOf(open), path(asked)});
    }
    if (member == QLatin1String("ReadAlias")) {
        // "/" is the answer for an alias that names no collection.
        const bool known = arguments.value(0).toString() == QLatin1String("default") && aliased_;
        return message.createReply({path(known ? collectionPath : QStringLiteral("/"))});
    }
    if (member == QLatin1String("CreateCollection")) {
        // The collection can be reached only after the prompt is accepted, because answer and
        // ReadAlias both look at aliased_. Dismissing the prompt leaves it false.
        const QString asked = ask([this] {
            aliased_ = true;
            return path(collectionPath);
        });
        return message.createReply({path(QStringLiteral("/")), path(asked)});
    }
    return message.createErrorReply(QDBusError::UnknownMethod, member);
}

QDBusMessage FakeSecretService::item(const QDBusMessage& message, const QString& itemPath) {
    const QString member = message.member();
    if (member == QLatin1String("GetSecret")) {
        // The configured error comes before the lock check, so it is given for locked items too.
        if (!behaviour_.readError.isEmpty())
            return message.createErrorReply(behaviour_.readError, QStringLiteral("refused"));
        if (locked(items_[itemPath])) return message.createErrorReply(isLocked, QStringLiteral("locked"));
        return message.createReply({secretHolding(items_[itemPath].secret)});
    }
    if (member == QLatin1String("SetSecret")) {
        if (locked(items_[itemPath])) return message.createErrorReply(isLocked, QStringLiteral("locked"));
        items_[itemPath].secret = secretValue(message.arguments().value(0));
        return message.createReply();
    }
    if (member == QLatin1String("Delete")) {
        // Without a question the item goes at once and "/" says there is no prompt. With one, it
        // stays until the prompt is accepted. The lock is not looked at in either case.
        if (!behaviour_.deleteAsks) {
            items_.erase(itemPath);
            return message.createReply({path(QStringLiteral("/"))});
        }
        return message.createReply({path(ask([this, itemPath] {
            items_.erase(itemPath);
            return QVariant(QString());
        }))});
    }
    return message.createErrorReply(QDBusError::UnknownMethod, member);
}

QDBusMessage FakeSecretService::collection(const QDBusMessage& message) {
    if (message.member() != QLatin1String("CreateItem"))
        return message.createErrorReply(QDBusError::UnknownMethod, message.member());
    // Until an accepted Unlock clears the flag, nothing can be created or replaced in the
    // collection.
    if (collectionLocked_) return message.createErrorReply(isLocked, QStringLiteral("locked"));
    const QVariantMap properties = qdbus_cast<QVariantMap>(message.arguments().value(0));
    const Attributes attributes =
        qdbus_cast<Attributes>(properties.value(QStringLiteral("org.freedesktop.Secret.Item.Attributes")));
    const QByteArray secret = secretValue(message.arguments().value(1));
    // The third argument asks for replacement. Unlike in a search, the attributes must be equal as
    // a whole. The first such item in path order gets the new secret and keeps its path; without
    // one, a new item is added.
    if (message.arguments().value(2).toBool()) {
        for (auto& [itemPath, entry] : items_) {
            if (entry.attributes != attributes) continue;
            entry.secret = secret;
            return message.createReply({path(itemPath), path(QStringLiteral("/"))});
        }
    }
    return message.createReply({path(add(attributes, secret)), path(QStringLiteral("/"))});
}

// Dismiss ends the question at once, whereas Prompt only starts it and leaves the outcome to the
// event loop. With Answer::never the question stays open until the client dismisses it.
QDBusMessage FakeSecretService::question(const QDBusMessage& message, const QString& questionPath) {
    if (message.member() == QLatin1String("Dismiss")) {
        complete(questionPath, true, QString());
        return message.createReply();
    }
    if (message.member() != QLatin1String("Prompt"))
        return message.createErrorReply(QDBusError::UnknownMethod, message.member());
    // Zero timers fire only after handleMessage has returned, so the reply to Prompt is sent
    // before the callback runs and before Completed goes out.
    if (behaviour_.onQuestion) QTimer::singleShot(0, behaviour_.onQuestion);
    if (behaviour_.answer == Behaviour::Answer::accept)
        QTimer::singleShot(0, [this, questionPath] {
            // The question may have been dismissed since the timer was set. operator[] would then
            // create an entry with an empty function, and calling that throws.
            if (questions_.count(questionPath))
                complete(questionPath, false, questions_[questionPath].answer());
        });
    if (behaviour_.answer == Behaviour::Answer::dismiss)
        QTimer::singleShot(0, [this, questionPath] { complete(questionPath, true, QString()); });
    return message.createReply();
}

// Only stores the work and hands out its path. In a fake with one item and no earlier prompt, the
// path ends in "/prompt/2".
QString FakeSecretService::ask(std::function<QVariant()> work) {
    const QString questionPath = root + QStringLiteral("/prompt/") + QString::number(++serial_);
    questions_[questionPath] = {std::move(work)};
    return questionPath;
}

void FakeSecretService::complete(const QString& questionPath, bool dismissed, const QVariant& result) {
    // Erasing first lets a question complete only once: a late timer after a dismissal finds
    // nothing and sends no second signal.
    if (questions_.erase(questionPath) == 0) return;
    QDBusMessage completed = QDBusMessage::createSignal(
        questionPath, QStringLiteral("org.freedesktop.Secret.Prompt"), QStringLiteral("Completed"));
    // The signal carries a boolean and a variant, hence the QDBusVariant around the result.
    completed << dismissed << QVariant::fromValue(QDBusVariant(result));
    bus_.send(completed);
}

}  // namespace ovra::test
