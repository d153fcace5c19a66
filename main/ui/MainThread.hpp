#pragma once

#include <functional>

class QObject;

namespace ovra {

// Runs `work` on the main thread soon, in the order posted, unless `context` is gone by then; callable from
// any thread. The hand-over goes through a standard mutex rather than Qt's event queue alone, so a race
// checker sees that the worker's writes come before the main thread's reads.
void postToMainThread(QObject* context, std::function<void()> work);

}  // namespace ovra
