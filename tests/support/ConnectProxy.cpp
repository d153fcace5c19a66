/*
 * Runs a small tunnelling proxy on the loopback address. The constructor binds, listens and starts
 * the acceptor thread, which gives each accepted client a thread that reads the request head,
 * connects to the requested local port and relays bytes. The destructor ends accepting first and
 * then joins the connection threads, so it waits for tunnels still open.
 */
#include "tests/support/ConnectProxy.hpp"

#include <cstdlib>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ovra::test {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool sendAll(int socket, const char* bytes, size_t length) {
    while (length > 0) {
        // send may take only part of the bytes, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that could end
        // the test process.
        const ssize_t sent = ::send(socket, bytes, length, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// Copies whatever arrives on either side to the other until one side closes.
void relay(int first, int second) {
    char buffer[16384];
    for (;;) {
        pollfd entries[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
        // Ten seconds without traffic on either side also end the tunnel, so an idle one cannot
        // hold up the destructor for longer.
        if (::poll(entries, 2, 10000) <= 0) return;
        for (int side = 0; side < 2; ++side) {
            if (entries[side].revents == 0) continue;
            const ssize_t got = ::recv(entries[side].fd, buffer, sizeof buffer, 0);
            if (got <= 0 || !sendAll(entries[1 - side].fd, buffer, static_cast<size_t>(got))) return;
        }
    }
}

}  // namespace

ConnectProxy::ConnectProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("the proxy cannot listen");
    // The bind asked for port 0, so the port the system chose is known only from getsockname.
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    // Only the acceptor thread appends to connections_, so after its join the vector can be walked
    // without a lock.
    for (std::thread& connection : connections_) connection.join();
    ::close(listener_);
}

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void ConnectProxy::acceptLoop() {
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0 || stopping_) {
            if (client >= 0) ::close(client);
            return;
        }
        connections_.emplace_back([this, client] { tunnel(client); });
    }
}

void ConnectProxy::tunnel(int client) {
    std::string head;
    char byte = 0;
    // Reading byte by byte stops right after the blank line, so bytes the client sends for the
    // tunnel stay in the socket for relay.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 &&
           ::recv(client, &byte, 1, 0) == 1)
        head.push_back(byte);
    const std::string prefix = "CONNECT 127.0.0.1:";
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (head.starts_with(prefix) && server >= 0) {
        sockaddr_in address = loopback(std::atoi(head.c_str() + prefix.size()));
        const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            sendAll(client, established.data(), established.size())) {
            ++tunnels_;
            relay(client, server);
        }
    }
    if (server >= 0) ::close(server);
    ::close(client);
}

}  // namespace ovra::test
