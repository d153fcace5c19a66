/*
 * Forks a child that serves HTTP and hands its port back to the parent through a pipe; the parent
 * returns once that port has arrived. A route can use streamFile to send a file in pieces.
 */
#include "bench/support/LoopbackServer.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <unistd.h>

namespace ovra::bench {

pid_t serveInChild(const std::function<void(httplib::Server&)>& install, int& port) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        httplib::Server server;
        install(server);
        int bound = server.bind_to_any_port("127.0.0.1");
        if (write(ready[1], &bound, sizeof bound) != sizeof bound) _exit(1);
        server.listen_after_bind();
        // _exit skips the destructors and exit handlers copied from the parent, which could
        // otherwise remove files the parent still uses.
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read
    // return 0 instead of blocking forever.
    close(ready[1]);
    bool told = read(ready[0], &port, sizeof port) == sizeof port;
    close(ready[0]);
    if (!told) throw std::runtime_error("no server");
    return child;
}

namespace {

constexpr size_t mebibyte = 1024 * 1024;

}  // namespace

void streamFile(httplib::Response& response, const std::string& file, const std::string& contentType) {
    // Shared because the provider must be copyable and is still called after this function has
    // returned.
    auto input = std::make_shared<std::ifstream>(file, std::ios::binary);
    response.set_content_provider(std::filesystem::file_size(file), contentType,
                                  [input](size_t offset, size_t length, httplib::DataSink& sink) {
                                      std::string buffer(std::min(length, mebibyte), '\0');
                                      input->seekg(static_cast<std::streamoff>(offset));
                                      input->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                                      return sink.write(buffer.data(), buffer.size());
                                  });
}

}  // namespace ovra::bench
