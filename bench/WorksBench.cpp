// downloadArtifact of a 1 GiB "psd" artifact from a loopback server against curl -s -o of the same URL.
// Each download of ours runs in a fresh process of its own (this program with --download) so that its peak
// resident memory is the download's alone.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include "Core/Digest.hpp"
#include "Core/Run.hpp"
#include "account/Account.hpp"
#include "bench/support/LoopbackServer.hpp"
#include "bench/support/Measure.hpp"

using namespace ovra;

namespace {

constexpr size_t mebibyte = 1024 * 1024;
constexpr size_t artifactSize = 1024 * mebibyte;
const std::string artifactPath = "/api/history/psd/bench-1/artifacts/psd";

// Serves `file` at the artifact's path from a child process, streamed from disk.
pid_t serveFile(const std::string& file, int& port) {
    return bench::serveInChild(
        [&](httplib::Server& server) {
            server.Get(artifactPath, [&](const httplib::Request&, httplib::Response& response) {
                bench::streamFile(response, file, "image/vnd.adobe.photoshop");
            });
        },
        port);
}

// The child's side: one download, then "<seconds> <peak MiB> <peak MiB before the download>".
int downloadOnce(const std::string& origin, const std::string& digest, const std::string& folder) {
    AccountSetup setup;
    setup.endpoint = origin;
    setup.privateRoot = folder + "/private";
    Account account(std::move(setup));
    account.user = Json{{"id", "bench"}, {"email", "bench@ovra.test"}};
    account.cookie = std::string(32, 'S');
    const Json artifact = {
        {"kind", "psd"}, {"download_path", artifactPath}, {"sha256", digest}, {"bytes", artifactSize}};
    // What the process holds before the first byte: mostly the pages of its shared libraries.
    const double before = bench::peakResidentMiB();
    const double seconds =
        bench::secondsOf([&] { account.downloadArtifact(artifact, folder + "/ours.psd"); });
    std::printf("%.6f %.3f %.3f\n", seconds, bench::peakResidentMiB(), before);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--download") return downloadOnce(argv[2], argv[3], argv[4]);

    bench::Scratch scratch("works-download");
    const std::string folder = scratch.path().string();
    const std::string body = folder + "/artifact.psd";
    bench::writeRandomFile(body, artifactSize);
    {
        std::fstream file(body, std::ios::in | std::ios::out | std::ios::binary);
        file.write("8BPS\x00\x01", 6);
    }
    const std::string digest = fileSHA256(body);
    int port = 0;
    const pid_t server = serveFile(body, port);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);

    std::vector<double> ours, curl, resident, growth;
    for (int round = 0; round < 3; ++round) {
        // Each transfer starts without the previous one's dirty pages being written back beside it.
        ::sync();
        const CommandResult result = run("/proc/self/exe", {"--download", origin, digest, folder}, 600);
        double seconds = 0, peak = 0, before = 0;
        std::istringstream(result.output) >> seconds >> peak >> before;
        if (result.code != 0 || seconds <= 0) throw std::runtime_error("download failed: " + result.output);
        ours.push_back(seconds);
        resident.push_back(peak);
        growth.push_back(peak - before);
        ::sync();
        curl.push_back(
            bench::toolSeconds({"/usr/bin/curl", "-s", "-o", folder + "/curl.psd", origin + artifactPath}));
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    if (fileSHA256(folder + "/ours.psd") != digest) throw std::runtime_error("saved file differs");

    const double mib = static_cast<double>(artifactSize) / mebibyte;
    bench::report("downloadArtifact 1 GiB psd over loopback (throughput, median of 3)", mib / bench::median(ours),
                  "curl -s -o file", mib / bench::median(curl), "MiB/s");
    bench::reportValue("downloadArtifact peak resident memory (own process, worst of 3)",
                       *std::max_element(resident.begin(), resident.end()), "MiB");
    bench::reportValue("downloadArtifact peak resident growth during the download (worst of 3)",
                       *std::max_element(growth.begin(), growth.end()), "MiB");
    return 0;
}
