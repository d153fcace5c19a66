#include "platform/ShowSignal.hpp"

#include <cstdlib>

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovra::platform {
namespace {

constexpr qsizetype messageLimit = 4096;
constexpr int postLimitMs = 2000;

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

bool peerIsThisUser(qintptr descriptor) {
    struct ucred peer {};
    socklen_t size = sizeof peer;
    return getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           size == sizeof peer && peer.uid == getuid();
}

}  // namespace

struct ShowSignal::Server {
    QLocalServer server;
};

ShowSignal::ShowSignal(const std::string& dataFolder, std::string folder)
    : folder_(folder.empty() ? runtimeFolder() : std::move(folder)) {
    const QByteArray scope =
        QCryptographicHash::hash(QByteArray::fromStdString(dataFolder), QCryptographicHash::Sha256).toHex();
    address_ = folder_ + "/" + name + "." + std::to_string(getuid()) + "." + scope.left(16).toStdString();
}

ShowSignal::~ShowSignal() = default;

bool ShowSignal::observe(std::function<void(const std::string& message)> onMessage) {
    if (!closedToOthers(folder_)) return false;
    server_ = std::make_unique<Server>();
    QLocalServer& server = server_->server;
    server.setSocketOptions(QLocalServer::UserAccessOption);
    // Only the holder of the resident lock observes, so a socket left here belongs to a process that ended.
    QLocalServer::removeServer(QString::fromStdString(address_));
    if (!server.listen(QString::fromStdString(address_))) {
        server_.reset();
        return false;
    }
    auto deliver = std::make_shared<std::function<void(const std::string&)>>(std::move(onMessage));
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&server, deliver] {
        while (QLocalSocket* connection = server.nextPendingConnection()) {
            QObject::connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
            if (!peerIsThisUser(connection->socketDescriptor())) {
                connection->abort();
                continue;
            }
            auto received = std::make_shared<QByteArray>();
            QPointer<QLocalSocket> guarded(connection);
            auto take = [guarded, received, deliver] {
                if (!guarded) return;
                received->append(guarded->readAll());
                if (received->size() > messageLimit) {
                    guarded->abort();
                    return;
                }
                const qsizetype end = received->indexOf('\n');
                if (end < 0) return;
                const std::string message = received->left(end).toStdString();
                guarded->disconnectFromServer();
                (*deliver)(message);
            };
            QObject::connect(connection, &QLocalSocket::readyRead, connection, take);
            take();
        }
    });
    return true;
}

bool ShowSignal::post(const std::string& message) const {
    if (!closedToOthers(folder_)) return false;
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(address_));
    if (!socket.waitForConnected(postLimitMs)) return false;
    socket.write(QByteArray::fromStdString(message + "\n"));
    const bool written = socket.waitForBytesWritten(postLimitMs) || socket.bytesToWrite() == 0;
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(postLimitMs);
    return written;
}

}  // namespace ovra::platform
