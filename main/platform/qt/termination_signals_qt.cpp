#include "platform/TerminationSignals.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

namespace ovra::platform {
namespace {

// The self-pipe lives as long as the process: a handler running on another thread while an object goes
// could otherwise write its byte into a descriptor closed and already given to some other file.
struct Pipe {
    int read = -1;
    int write = -1;
};

const Pipe& selfPipe() {
    static const Pipe pipe = [] {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        return Pipe{ends[0], ends[1]};
    }();
    return pipe;
}

volatile sig_atomic_t signalWriteFd = -1;

void noteSignal(int) {
    const int saved = errno;
    const char byte = 1;
    if (signalWriteFd >= 0) {
        const ssize_t written = ::write(signalWriteFd, &byte, 1);
        static_cast<void>(written);
    }
    errno = saved;
}

void drain(int descriptor) {
    char bytes[64];
    while (::read(descriptor, bytes, sizeof bytes) > 0) {
    }
}

}  // namespace

struct TerminationSignals::Watch {
    std::unique_ptr<QSocketNotifier> notifier;
    std::function<void()> onRequest;
    std::array<struct sigaction, 2> previous{};
};

TerminationSignals::TerminationSignals(std::function<void()> onRequest) : watch_(std::make_unique<Watch>()) {
    const Pipe& pipe = selfPipe();
    // A signal that came after an earlier object went is not this one's request.
    drain(pipe.read);
    watch_->onRequest = std::move(onRequest);
    watch_->notifier = std::make_unique<QSocketNotifier>(pipe.read, QSocketNotifier::Read);
    Watch* watch = watch_.get();
    QObject::connect(watch_->notifier.get(), &QSocketNotifier::activated, watch_->notifier.get(),
                     [watch, &pipe] {
                         drain(pipe.read);
                         if (watch->onRequest) watch->onRequest();
                     });
    signalWriteFd = pipe.write;
    struct sigaction action {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, &watch_->previous[0]);
    sigaction(SIGINT, &action, &watch_->previous[1]);
}

TerminationSignals::~TerminationSignals() {
    sigaction(SIGTERM, &watch_->previous[0], nullptr);
    sigaction(SIGINT, &watch_->previous[1], nullptr);
}

}  // namespace ovra::platform
