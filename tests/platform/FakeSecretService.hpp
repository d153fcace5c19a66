#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QMap>
#include <QString>
#include <QVariant>

namespace ovra::test {

// A small Secret Service on a private bus: one collection of items kept in memory and only the methods the
// keychain client calls. Its questions (prompts) are answered at once, dismissed, or left open, as a case
// asks; every call is written down for the case to look at.
class FakeSecretService : public QDBusVirtualObject {
  public:
    using Attributes = QMap<QString, QString>;

    struct Behaviour {
        // The "default" alias names the collection from the start; otherwise it comes with CreateCollection.
        bool defaultCollection = true;
        bool collectionLocked = false;
        // What the user does with a question: answers it, dismisses it, or leaves it open.
        enum class Answer { accept, dismiss, never } answer = Answer::accept;
        // Item.Delete asks first.
        bool deleteAsks = false;
        // Each search lists its matches in the opposite order of the one before.
        bool alternateOrder = false;
        // Every item found is deleted right after the search has named it.
        bool deleteAfterSearch = false;
        // GetSecret answers with this D-Bus error.
        QString readError;
        // Runs when a question is shown.
        std::function<void()> onQuestion;
    };

    struct Item {
        Attributes attributes;
        QByteArray secret;
        bool locked = false;
    };

    FakeSecretService(const QString& busAddress, Behaviour behaviour);
    ~FakeSecretService() override;

    // Adds an item carrying `attributes` to the collection; its path.
    QString add(const Attributes& attributes, const QByteArray& secret, bool locked = false);
    // Takes the service's name off the bus, as a service that quits does.
    void leave();

    // "Member" or "Member N" (N objects asked to unlock), in call order.
    const std::vector<std::string>& calls() const { return calls_; }
    // The items left, by path.
    const std::map<QString, Item>& items() const { return items_; }
    bool hasDefaultCollection() const { return aliased_; }

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

  private:
    struct Question {
        std::function<QVariant()> answer;  // does the work and gives the Completed result
    };

    QDBusMessage answer(const QDBusMessage& message);
    QDBusMessage service(const QDBusMessage& message);
    QDBusMessage item(const QDBusMessage& message, const QString& path);
    QDBusMessage collection(const QDBusMessage& message);
    QDBusMessage question(const QDBusMessage& message, const QString& path);
    QString ask(std::function<QVariant()> answer);
    void complete(const QString& path, bool dismissed, const QVariant& result);
    bool locked(const Item& item) const { return item.locked || collectionLocked_; }

    QString connectionName_;
    QDBusConnection bus_;
    Behaviour behaviour_;
    bool aliased_;
    bool collectionLocked_;
    int searches_ = 0;
    int serial_ = 0;
    std::map<QString, Item> items_;
    std::map<QString, Question> questions_;
    std::vector<std::string> calls_;
};

}  // namespace ovra::test
