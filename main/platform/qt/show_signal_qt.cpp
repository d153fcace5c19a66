#include "platform/ShowSignal.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>

#include <QCryptographicHash>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/UniqueFd.hpp"

namespace ovra::platform {
namespace {

constexpr size_t messageLimit = 4096;
constexpr time_t postLimitSeconds = 2;

// A folder of this user that no one else may enter.
bool closedToOthers(const std::string& folder) {
    struct stat status {};
    return !folder.empty() && folder.front() == '/' && lstat(folder.c_str(), &status) == 0 &&
           S_ISDIR(status.st_mode) && status.st_uid == getuid() && (status.st_mode & 077) == 0;
}

std::string runtimeFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && closedToOthers(runtime))
        return runtime;
    const std::string fallback = "/tmp/ovra-assistant-" + std::to_string(getuid());
    mkdir(fallback.c_str(), 0700);
    return fallback;
}

bool peerIsThisUser(int descriptor) {
    struct ucred peer {};
    socklen_t size = sizeof peer;
    return getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           peer.uid == getuid();
}

// The socket's place; false when `address` does not fit.
bool socketPlace(const std::string& address, sockaddr_un& place) {
    place = {};
    place.sun_family = AF_UNIX;
    if (address.size() >= sizeof place.sun_path) return false;
    address.copy(place.sun_path, address.size());
    return true;
}

// One poster's connection: its line is gathered as it arrives, never waited for.
struct Connection {
    UniqueFd socket;
    std::unique_ptr<QSocketNotifier> readable;
    std::string received;
};

}  // namespace

struct ShowSignal::Server {
    // A poster sends its line at once: a peer that holds a connection longer, or one of more than a few
    // at a time, is someone else, and the rest wait in the listening queue.
    static constexpr auto connectionLimit = std::chrono::seconds(2);
    static constexpr size_t openLimit = 8;

    UniqueFd listener;
    std::unique_ptr<QSocketNotifier> incoming;
    // The listener stays readable while a connection cannot be taken (no descriptor left): accepting pauses
    // instead of waking the main thread again and again.
    QTimer pause;
    // Ends the deadlines of the connections with the server.
    QObject context;
    std::map<unsigned, Connection> connections;
    unsigned serial = 0;
    std::function<void(const std::string&)> deliver;

    Server() {
        pause.setSingleShot(true);
        pause.setInterval(std::chrono::milliseconds(500));
        QObject::connect(&pause, &QTimer::timeout, &context, [this] { resume(); });
    }

    bool listen(const std::string& address) {
        sockaddr_un place;
        if (!socketPlace(address, place)) return false;
        UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        // Only the holder of the resident lock observes, so a socket left here belongs to a process that
        // ended.
        unlink(address.c_str());
        if (!socket || bind(socket.get(), reinterpret_cast<sockaddr*>(&place), sizeof place) != 0 ||
            chmod(address.c_str(), 0600) != 0 || ::listen(socket.get(), 16) != 0)
            return false;
        incoming = std::make_unique<QSocketNotifier>(socket.get(), QSocketNotifier::Read);
        listener = std::move(socket);
        QObject::connect(incoming.get(), &QSocketNotifier::activated, &context, [this] { accept(); });
        resume();
        return true;
    }

    void accept() {
        while (connections.size() < openLimit) {
            UniqueFd socket(accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!socket && (errno == EINTR || errno == ECONNABORTED)) continue;
            if (!socket) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    incoming->setEnabled(false);
                    pause.start();
                }
                return;
            }
            if (peerIsThisUser(socket.get())) open(std::move(socket));
        }
        incoming->setEnabled(false);
    }

    void resume() {
        if (incoming && !pause.isActive()) incoming->setEnabled(connections.size() < openLimit);
    }

    void open(UniqueFd socket) {
        const unsigned id = ++serial;
        Connection& connection = connections[id];
        connection.readable = std::make_unique<QSocketNotifier>(socket.get(), QSocketNotifier::Read);
        connection.socket = std::move(socket);
        QObject::connect(connection.readable.get(), &QSocketNotifier::activated, &context,
                         [this, id] { take(id); });
        QTimer::singleShot(connectionLimit, &context, [this, id] { finish(id); });
    }

    // Reads what arrived; the connection ends with its first line, its end, an error or too much text.
    void take(unsigned id) {
        const auto at = connections.find(id);
        if (at == connections.end()) return;
        std::string& received = at->second.received;
        char buffer[1024];
        while (true) {
            const ssize_t count = read(at->second.socket.get(), buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && errno == EAGAIN) return;
            if (count <= 0) break;
            received.append(buffer, static_cast<size_t>(count));
            if (const size_t end = received.find('\n'); end != std::string::npos) {
                const std::string message = received.substr(0, end);
                finish(id);
                deliver(message);
                return;
            }
            if (received.size() > messageLimit) break;
        }
        finish(id);
    }

    void finish(unsigned id) {
        const auto at = connections.find(id);
        if (at == connections.end()) return;
        at->second.readable->setEnabled(false);
        // The notifier may be the one signalling right now: it goes once control is back in the loop.
        at->second.readable.release()->deleteLater();
        connections.erase(at);
        resume();
    }
};

ShowSignal::ShowSignal(const std::string& dataFolder, std::string folder)
    : folder_(folder.empty() ? runtimeFolder() : std::move(folder)) {
    const QByteArray scope =
        QCryptographicHash::hash(QByteArray::fromStdString(dataFolder), QCryptographicHash::Sha256).toHex();
    address_ = folder_ + "/" + name + "." + std::to_string(getuid()) + "." + scope.left(16).toStdString();
}

ShowSignal::~ShowSignal() = default;

bool ShowSignal::observe(std::function<void(const std::string& message)> onMessage) {
    auto server = std::make_unique<Server>();
    server->deliver = std::move(onMessage);
    if (!closedToOthers(folder_) || !server->listen(address_)) return false;
    server_ = std::move(server);
    return true;
}

bool ShowSignal::listenAgain() {
    return server_ && closedToOthers(folder_) && server_->listen(address_);
}

bool ShowSignal::post(const std::string& message) const {
    sockaddr_un place;
    if (!closedToOthers(folder_) || !socketPlace(address_, place)) return false;
    const UniqueFd connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Bounds the connect too: an observer that stopped accepting must not hold the poster.
    const timeval limit{postLimitSeconds, 0};
    if (!connection || setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        connect(connection.get(), reinterpret_cast<sockaddr*>(&place), sizeof place) != 0)
        return false;
    const std::string line = message + "\n";
    for (size_t sent = 0; sent < line.size();) {
        const ssize_t count = send(connection.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        sent += static_cast<size_t>(count);
    }
    return true;
}

}  // namespace ovra::platform
