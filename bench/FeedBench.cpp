// verifyPackage + inspectArchive of a 200 MiB, 3,000-entry package against openssl dgst + unzip -Z1 +
// zipinfo -l, and Fetch of a 200 MiB body over loopback against curl.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include "Core/Digest.hpp"
#include "Core/Run.hpp"
#include "bench/support/LoopbackServer.hpp"
#include "bench/support/Measure.hpp"
#include "feed/Fetch.hpp"
#include "feed/Package.hpp"
#include "platform/UniqueFd.hpp"

using namespace ovra;

namespace {

// Times two separate jobs on data of the same size and sets each beside command-line tools doing
// comparable work. The fetch half starts a server in a child process, downloads from it with Fetch
// and with curl, and stops it again. The package half builds an archive, fills in a matching
// release record and checks one against the other. Each half has its own scratch folder, and they
// share only the size constants.
constexpr size_t mebibyte = 1024 * 1024;
constexpr size_t packageSize = 200 * mebibyte;
constexpr int entries = 3000;

void benchPackage() {
    bench::Scratch scratch("feed-package");
    std::string archive = bench::writeLargePluginPackage(scratch.path(), packageSize, entries);
    Release release;
    release.pluginID = "local.ovra.generator.uxp";
    release.version = "1.4.0";
    release.minPhotoshop = "24.4.0";
    release.size = static_cast<int64_t>(std::filesystem::file_size(archive));
    // Size and hash are taken from the archive just built, so the record matches the file that
    // verifyPackage is given.
    release.sha256 = fileSHA256(archive);
    // A 3,000-entry long listing is longer than the plug-in listing bound, so the archive is inspected
    // with the assistant-archive limits; the work done is the same.
    double ours = bench::medianSeconds(3, [&] {
        verifyPackage(archive, release);
        inspectArchive(archive, true);
    });
    double tools = 0;
    for (int round = 0; round < 3; ++round) {
        double sum = bench::toolSeconds({"/usr/bin/openssl", "dgst", "-sha256", archive}) +
                     bench::toolSeconds({"/usr/bin/unzip", "-Z1", archive}) +
                     bench::toolSeconds({"/usr/bin/zipinfo", "-l", archive});
        // The first round seeds the minimum; starting from 0 without that would keep 0 for good.
        // The tools are thus shown at their fastest of three rounds, while our figure is a median.
        tools = round == 0 ? sum : std::min(tools, sum);
    }
    bench::report("verifyPackage+inspectArchive 200 MiB/3000 entries", ours,
                  "openssl dgst+unzip -Z1+zipinfo -l", tools, "s");
}

// Serves `file` at /body from a child process.
pid_t serveFile(const std::string& file, int& port) {
    return bench::serveInChild(
        [&](httplib::Server& server) {
            server.Get("/body", [&](const httplib::Request&, httplib::Response& response) {
                bench::streamFile(response, file, "application/octet-stream");
            });
        },
        port);
}

void benchFetch() {
    bench::Scratch scratch("feed-fetch");
    auto file = (scratch.path() / "body").string();
    bench::writeRandomFile(file, packageSize);
    int port = 0;
    pid_t server = serveFile(file, port);
    // The address can only be put together after serveFile has returned, because that call fills
    // in port.
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/body";
    size_t received = 0;
    double ours = bench::medianSeconds(
        3, [&] { received = Fetch(static_cast<int64_t>(packageSize), {}).get(url).size(); });
    double curl = 0;
    for (int round = 0; round < 3; ++round) {
        double seconds = bench::toolSeconds({"/usr/bin/curl", "-s", "-o", "/dev/null", url});
        curl = round == 0 ? seconds : std::min(curl, seconds);
    }
    kill(server, SIGTERM);
    // Waiting after the signal reaps the child, so it does not stay behind as a zombie. The length
    // check comes after this, so a short body does not leave the server running.
    waitpid(server, nullptr, 0);
    if (received != packageSize) throw std::runtime_error("short body");
    // Sizes become throughput by dividing by seconds: 200 MiB in 0.5 s is reported as 400 MiB/s.
    double mib = static_cast<double>(packageSize) / mebibyte;
    bench::report("Fetch 200 MiB over loopback (throughput)", mib / ours, "curl -s -o /dev/null", mib / curl,
                  "MiB/s");
    bench::reportValue("Fetch peak resident memory (body 200 MiB)", bench::peakResidentMiB(), "MiB");
}

}  // namespace

int main() {
    // Fetch goes first because a peak never falls again: after the package work, its memory
    // reading could include what that work used.
    benchFetch();
    benchPackage();
}
