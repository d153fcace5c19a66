#pragma once

#include <functional>
#include <memory>

namespace ovra::platform {

// Turns SIGTERM and SIGINT (a logout, a kill, Ctrl+C) into a call of `onRequest` on the main thread, through
// a self-pipe, so they take the application's normal way out. One object per process.
class TerminationSignals {
  public:
    explicit TerminationSignals(std::function<void()> onRequest);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

  private:
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

}  // namespace ovra::platform
