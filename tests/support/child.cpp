// A child process whose behaviour the test chooses by its arguments:
//   bytes N               write N bytes "x" to standard output
//   stderr TEXT           write TEXT to standard error only
//   both                  write "out1" to stdout, "err" to stderr, "out2" to stdout, in that order
//   exit N                exit with status N
//   ignore-term S [NOTE]  ignore SIGTERM and sleep S seconds; with NOTE, write "ready" into the file NOTE
//                         once SIGTERM is ignored, and "term" for each SIGTERM that comes
//   sleep S [NOTE]        sleep S seconds; with NOTE, write "ready" into the file NOTE once a SIGTERM would
//                         be noted, and "term" when one comes and ends the child
//   raw HEX               write the bytes given in hexadecimal
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

int note = -1;

void noteTermination(int) {
    if (::write(note, "term\n", 5) != 5) _exit(98);
}

void noteTerminationAndEnd(int signal) {
    noteTermination(signal);
    std::signal(SIGTERM, SIG_DFL);
    std::raise(SIGTERM);
}

void writeAll(int descriptor, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) std::exit(99);
        done += static_cast<size_t>(wrote);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    std::string mode = argv[1];
    std::string value = argc > 2 ? argv[2] : "";
    if (mode == "bytes")
        writeAll(1, std::string(std::stoul(value), 'x'));
    else if (mode == "stderr")
        writeAll(2, value);
    else if (mode == "both") {
        writeAll(1, "out1");
        writeAll(2, "err");
        writeAll(1, "out2");
    } else if (mode == "exit")
        return std::atoi(value.c_str());
    else if (mode == "ignore-term" || mode == "sleep") {
        if (argc > 3) {
            note = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (note < 0) return 65;
            std::signal(SIGTERM, mode == "ignore-term" ? noteTermination : noteTerminationAndEnd);
            writeAll(note, "ready\n");
        } else if (mode == "ignore-term") {
            std::signal(SIGTERM, SIG_IGN);
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(value)));
    } else if (mode == "raw") {
        std::string bytes;
        for (size_t at = 0; at + 1 < value.size(); at += 2)
            bytes.push_back(static_cast<char>(std::stoi(value.substr(at, 2), nullptr, 16)));
        writeAll(1, bytes);
    } else
        return 64;
    return 0;
}
