#pragma once

#include <functional>
#include <string>

#include <sys/types.h>

#include <httplib.h>

namespace ovra::bench {

// Starts a cpp-httplib server on 127.0.0.1 in a child process, so its memory and time are not counted as
// ours, with the routes `install` adds. Returns the child's pid (end it with SIGTERM) and sets `port`.
pid_t serveInChild(const std::function<void(httplib::Server&)>& install, int& port);

// Answers with the whole of `file`, streamed from disk through a 1 MiB buffer.
void streamFile(httplib::Response& response, const std::string& file, const std::string& contentType);

}  // namespace ovra::bench
