#include "ui/MainThread.hpp"

#include <deque>
#include <mutex>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

namespace ovra {
namespace {

struct Posted {
    QPointer<QObject> context;
    std::function<void()> work;
};

// Belongs to the main thread and runs what was posted whenever one of its wake-up events arrives.
class Inbox : public QObject {
  public:
    void post(QObject* context, std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            posted_.push_back({context, std::move(work)});
        }
        // The event carries nothing: what it runs was handed over under the mutex above.
        QCoreApplication::postEvent(this, new QEvent(QEvent::User));
    }

  protected:
    // Any event drains the inbox: reading the wake-up event itself would touch memory the posting thread
    // made, past the mutex's reach.
    bool event(QEvent* event) override {
        std::deque<Posted> due;
        {
            std::lock_guard lock(mutex_);
            due.swap(posted_);
        }
        for (Posted& item : due)
            if (item.context) item.work();
        return QObject::event(event);
    }

  private:
    std::mutex mutex_;
    std::deque<Posted> posted_;
};

// Made on the main thread while the program starts, before any worker exists, and kept for the life of the
// process like the application's own event queue.
Inbox* const inbox = new Inbox;

}  // namespace

void postToMainThread(QObject* context, std::function<void()> work) {
    inbox->post(context, std::move(work));
}

}  // namespace ovra
