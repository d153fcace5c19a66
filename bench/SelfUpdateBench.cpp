// HelperArchiveDownload.save of a 600 MiB archive over loopback against curl -s -o, its peak resident memory,
// and how much a download resumed after a drop at 50 % transfers again.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include "Core/Digest.hpp"
#include "Core/Run.hpp"
#include "bench/support/LoopbackServer.hpp"
#include "bench/support/Measure.hpp"
#include "selfupdate/HelperArchiveDownload.hpp"

using namespace ovra;

namespace {

constexpr size_t mebibyte = 1024 * 1024;
constexpr size_t archiveSize = 600 * mebibyte;
// libcurl's receive buffer as the download sets it: the most one delivery can carry.
constexpr size_t chunk = 256 * 1024;

// Serves `file` on 127.0.0.1 from a child process through one fixed buffer, ranges included. The first
// request for /drop ends the connection once half the file is sent.
pid_t serveFile(const std::string& file, int& port) {
    // The routes outlive this function's frame in the child, so what they share is held by value.
    return bench::serveInChild(
        [&](httplib::Server& server) {
            auto buffer = std::make_shared<std::vector<char>>(mebibyte);
            auto input = std::make_shared<std::ifstream>(file, std::ios::binary);
            auto dropped = std::make_shared<std::atomic<bool>>(false);
            auto serve = [=](bool drop) {
                return [=](const httplib::Request&, httplib::Response& response) {
                    const size_t limit = drop && !dropped->exchange(true) ? archiveSize / 2 : archiveSize;
                    response.set_content_provider(
                        archiveSize, "application/zip",
                        [=](size_t offset, size_t length, httplib::DataSink& sink) {
                            if (offset >= limit) return false;
                            const size_t count = std::min({length, buffer->size(), limit - offset});
                            input->clear();
                            input->seekg(static_cast<std::streamoff>(offset));
                            input->read(buffer->data(), static_cast<std::streamsize>(count));
                            return sink.write(buffer->data(), count);
                        });
                };
            };
            server.Get("/archive.zip", serve(false));
            server.Get("/drop.zip", serve(true));
        },
        port);
}

// The download on its own, in this program started again: prints its peak resident memory and the
// progress counts it saw (first, lowest, last).
int downloadOnly(const std::string& url, const std::string& destination, const std::string& sha256) {
    MacHelperRelease release;
    release.size = static_cast<int64_t>(archiveSize);
    release.sha256 = sha256;
    release.url = url;
    std::vector<int64_t> counts;
    int status = 0;
    try {
        HelperArchiveDownload::save(release, destination, [&](int64_t count) { counts.push_back(count); });
    } catch (const std::exception&) {
        // Only the figures go to the output, which the measuring program reads.
        status = 2;
    }
    std::cout << bench::peakResidentMiB() << " " << counts.front() << " "
              << *std::min_element(counts.begin(), counts.end()) << " " << counts.back() << "\n";
    return status;
}

struct Attempt {
    double seconds = 0;
    int code = 0;
    double peakMiB = 0;
    int64_t first = 0;
    int64_t lowest = 0;
    int64_t last = 0;
};

Attempt download(const std::string& url, const std::string& destination, const std::string& sha256) {
    Attempt attempt;
    CommandResult result;
    attempt.seconds = bench::secondsOf([&] {
        result = run(std::filesystem::read_symlink("/proc/self/exe").string(),
                     {"--download", url, destination, sha256}, 600);
    });
    attempt.code = result.code;
    std::istringstream(result.output) >> attempt.peakMiB >> attempt.first >> attempt.lowest >> attempt.last;
    return attempt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--download") return downloadOnly(argv[2], argv[3], argv[4]);

    bench::Scratch scratch("selfupdate");
    const std::string source = (scratch.path() / "source.zip").string();
    bench::writeRandomFile(source, archiveSize);
    const std::string sha256 = fileSHA256(source);
    int port = 0;
    pid_t server = serveFile(source, port);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string destination = (scratch.path() / "assistant.zip").string();

    std::vector<double> ours;
    std::vector<double> curl;
    std::vector<double> durableCurl;
    double peak = 0;
    for (int round = 0; round < 3; ++round) {
        std::filesystem::remove(destination);
        Attempt attempt = download(base + "/archive.zip", destination, sha256);
        if (attempt.code != 0 || std::filesystem::file_size(destination) != archiveSize)
            throw std::runtime_error("download failed");
        ours.push_back(attempt.seconds);
        peak = std::max(peak, attempt.peakMiB);
        std::filesystem::remove(destination);
        curl.push_back(bench::toolSeconds({"/usr/bin/curl", "-s", "-o", destination, base + "/archive.zip"}));
        std::filesystem::remove(destination);
        // save makes the archive durable before it is moved into place; curl alone does not.
        durableCurl.push_back(
            bench::toolSeconds({"/usr/bin/curl", "-s", "-o", destination, base + "/archive.zip"}) +
            bench::toolSeconds({"/bin/sync", destination}));
    }

    std::filesystem::remove(destination);
    Attempt broken = download(base + "/drop.zip", destination, sha256);
    const int64_t missing = static_cast<int64_t>(archiveSize) - broken.last;
    Attempt resumed = download(base + "/drop.zip", destination, sha256);
    if (broken.code == 0 || resumed.code != 0 || fileSHA256(destination) != sha256)
        throw std::runtime_error("the resumed download did not complete");
    const int64_t transferred = resumed.last - resumed.lowest;

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    const double mib = static_cast<double>(archiveSize) / mebibyte;
    bench::report("HelperArchiveDownload.save 600 MiB over loopback (throughput)", mib / bench::median(ours),
                  "curl -s -o file", mib / bench::median(curl), "MiB/s");
    bench::report("HelperArchiveDownload.save 600 MiB over loopback, written durably (throughput)",
                  mib / bench::median(ours), "curl -s -o file; sync file", mib / bench::median(durableCurl), "MiB/s");
    bench::reportValue("HelperArchiveDownload.save peak resident memory (download-only process)", peak,
                       "MiB");
    bench::report("Resumed after a drop at 50 % (bytes transferred again)", static_cast<double>(transferred),
                  "missing half + one chunk", static_cast<double>(missing + static_cast<int64_t>(chunk)),
                  "bytes");
}
