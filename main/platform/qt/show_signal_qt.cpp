#include "platform/ShowSignal.hpp"

#include <cerrno>
#include <cstdlib>
#include <list>

#include <QCryptographicHash>
#include <QSocketNotifier>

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
    UniqueFd listener;
    std::unique_ptr<QSocketNotifier> incoming;
    std::list<Connection> connections;
    std::function<void(const std::string&)> deliver;

    void accept() {
        while (true) {
            UniqueFd socket(accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!socket) return;
            if (!peerIsThisUser(socket.get())) continue;
            Connection& connection = connections.emplace_back();
            connection.readable = std::make_unique<QSocketNotifier>(socket.get(), QSocketNotifier::Read);
            connection.socket = std::move(socket);
            const auto at = std::prev(connections.end());
            QObject::connect(connection.readable.get(), &QSocketNotifier::activated,
                             [this, at] { take(at); });
        }
    }

    // Reads what arrived; the connection ends with its first line, its end, an error or too much text.
    void take(std::list<Connection>::iterator at) {
        char buffer[1024];
        while (true) {
            const ssize_t count = read(at->socket.get(), buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && errno == EAGAIN) return;
            if (count <= 0) break;
            at->received.append(buffer, static_cast<size_t>(count));
            if (const size_t end = at->received.find('\n'); end != std::string::npos) {
                const std::string message = at->received.substr(0, end);
                finish(at);
                deliver(message);
                return;
            }
            if (at->received.size() > messageLimit) break;
        }
        finish(at);
    }

    void finish(std::list<Connection>::iterator at) {
        at->readable->setEnabled(false);
        // The notifier may be the one signalling right now: it goes once control is back in the loop.
        at->readable.release()->deleteLater();
        connections.erase(at);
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
    sockaddr_un place;
    if (!closedToOthers(folder_) || !socketPlace(address_, place)) return false;
    auto server = std::make_unique<Server>();
    server->listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // Only the holder of the resident lock observes, so a socket left here belongs to a process that ended.
    unlink(address_.c_str());
    if (!server->listener ||
        bind(server->listener.get(), reinterpret_cast<sockaddr*>(&place), sizeof place) != 0 ||
        chmod(address_.c_str(), 0600) != 0 || listen(server->listener.get(), 16) != 0)
        return false;
    server->deliver = std::move(onMessage);
    server->incoming = std::make_unique<QSocketNotifier>(server->listener.get(), QSocketNotifier::Read);
    QObject::connect(server->incoming.get(), &QSocketNotifier::activated,
                     [raw = server.get()] { raw->accept(); });
    server_ = std::move(server);
    return true;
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
