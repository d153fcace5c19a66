#include "platform/TerminationSignals.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include "platform/UniqueFd.hpp"

namespace ovra::platform {
namespace {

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

}  // namespace

struct TerminationSignals::Watch {
    UniqueFd read;
    UniqueFd write;
    std::unique_ptr<QSocketNotifier> notifier;
    std::function<void()> onRequest;
    std::array<struct sigaction, 2> previous{};
};

TerminationSignals::TerminationSignals(std::function<void()> onRequest) : watch_(std::make_unique<Watch>()) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    watch_->read.reset(ends[0]);
    watch_->write.reset(ends[1]);
    watch_->onRequest = std::move(onRequest);
    watch_->notifier = std::make_unique<QSocketNotifier>(watch_->read.get(), QSocketNotifier::Read);
    Watch* watch = watch_.get();
    QObject::connect(watch_->notifier.get(), &QSocketNotifier::activated, watch_->notifier.get(), [watch] {
        char bytes[64];
        while (::read(watch->read.get(), bytes, sizeof bytes) > 0) {
        }
        if (watch->onRequest) watch->onRequest();
    });
    signalWriteFd = watch_->write.get();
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
    signalWriteFd = -1;
}

}  // namespace ovra::platform
