#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/ChildProcess.hpp"
#include "platform/UniqueFd.hpp"

namespace ovra::test {

// An X server of its own on a free display; DISPLAY names it while the object lives. Header-only, so the
// benchmarks can use it without the test libraries.
class VirtualDisplay {
  public:
    static constexpr const char* server = "/usr/bin/Xvfb";

    VirtualDisplay() {
        int ends[2];
        if (pipe(ends) != 0) throw std::runtime_error("pipe");
        UniqueFd read(ends[0]);
        UniqueFd write(ends[1]);
        fcntl(read.get(), F_SETFD, FD_CLOEXEC);
        UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        // Without -noreset the server starts over whenever its last client leaves, and a program connecting
        // meanwhile (while a poller's short connections come and go) is refused.
        pid_ = platform::spawnChild(server,
                                    {"-displayfd", std::to_string(write.get()), "-noreset", "-nolisten",
                                     "tcp", "-screen", "0", "1280x900x24"},
                                    null.get());
        write.reset();
        std::string number;
        char byte;
        pollfd ready{read.get(), POLLIN, 0};
        // A server that hangs before it names its display fails the test instead of holding it forever.
        while (::poll(&ready, 1, 60'000) == 1 && ::read(read.get(), &byte, 1) == 1 && byte != '\n')
            number += byte;
        if (number.empty()) {
            end();
            throw std::runtime_error("Xvfb did not start within 60 s");
        }
        setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    ~VirtualDisplay() {
        end();
        unsetenv("DISPLAY");
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  private:
    void end() {
        kill(pid_, SIGTERM);
        if (!platform::awaitChild(pid_, std::chrono::seconds(10))) {
            kill(pid_, SIGKILL);
            platform::reapChild(pid_);
        }
    }

    pid_t pid_ = -1;
};

}  // namespace ovra::test
