/*
 * Runs the demo service as a child process and learns its address and account from the text it
 * prints. The constructor sends the child's output to a file and polls that file until the
 * password line appears, then picks the other lines out of it. Later calls go over HTTP to the
 * origin found that way, and the destructor ends the child.
 */
#include "bench/support/DemoServiceProcess.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/ChildProcess.hpp"
#include "platform/UniqueFd.hpp"

namespace ovra::bench {
namespace {

// The text after `label` on the first line of `path` that starts with it; empty when there is none yet.
std::string printed(const std::filesystem::path& path, const std::string& label) {
    std::ifstream input(path);
    for (std::string line; std::getline(input, line);)
        if (line.starts_with(label)) return line.substr(label.size());
    return {};
}

// SIGKILL cannot be caught, so the reaping that follows does not wait for an orderly shutdown.
void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    platform::reapChild(pid);
}

}  // namespace

DemoServiceProcess::DemoServiceProcess(const std::filesystem::path& assistantUpdates,
                                       const std::filesystem::path& output, int port) {
    // Truncating matters: a password line left by an earlier run would end the wait below at once.
    const UniqueFd sink(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (sink.get() < 0) throw std::runtime_error("cannot write " + output.string());
    pid_ = platform::spawnChild(OVRA_DEMO_SERVICE,
                                {"--assistant-updates", assistantUpdates.string(), std::to_string(port)},
                                sink.get());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The password is the last of the lines printed together, once the service listens.
    while ((password_ = printed(output, "  password: ")).empty()) {
        // Checked in each round, so a child that dies early is reported at once and not after the
        // 30 seconds.
        if (platform::awaitChild(pid_, std::chrono::milliseconds(0)))
            throw std::runtime_error("the demo service ended at its start; its output is in " +
                                     output.string());
        if (std::chrono::steady_clock::now() > deadline) {
            // The destructor does not run when the constructor throws, so the child has to be
            // ended here.
            stop(pid_);
            throw std::runtime_error("the demo service did not start; its output is in " + output.string());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    origin_ = printed(output, "Ovra demo account service: ");
    email_ = printed(output, "  e-mail:   ");
}

DemoServiceProcess::~DemoServiceProcess() {
    stop(pid_);
}

// Takes what follows the last colon: an origin ending in ":8080" gives 8080. An empty origin makes
// std::stoi throw.
int DemoServiceProcess::port() const {
    return std::stoi(origin_.substr(origin_.rfind(':') + 1));
}

std::string DemoServiceProcess::latestCaptcha() const {
    httplib::Client client(origin_);
    const auto result = client.Get("/demo/latest");
    if (!result || result->status != 200)
        throw std::runtime_error("the demo service did not tell its captcha");
    return nlohmann::json::parse(result->body).at("captcha").get<std::string>();
}

void DemoServiceProcess::expireSessions() const {
    httplib::Client client(origin_);
    const auto result = client.Post("/demo/sessions/expire");
    if (!result || result->status != 200)
        throw std::runtime_error("the demo service did not end its sessions");
}

}  // namespace ovra::bench
