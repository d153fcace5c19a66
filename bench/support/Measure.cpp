/*
 * Holds the tools the benchmarks share: timing a call or a spawned command, reading peak memory,
 * making scratch folders and test files, and printing results. The timing helpers build on
 * secondsOf, and the package writer builds on writeRandomFile and the system's zip.
 */
#include "bench/support/Measure.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "Core/Run.hpp"
#include "platform/ChildProcess.hpp"
#include "platform/UniqueFd.hpp"

namespace ovra::bench {

double secondsOf(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Works on its own copy, since nth_element reorders the values. For {3, 1, 2, 4} the index is 4 /
// 2 = 2, which gives 3.
double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// At least one repetition is needed, because median cannot take an empty list.
double medianSeconds(int repetitions, const std::function<void()>& work) {
    std::vector<double> samples;
    for (int index = 0; index < repetitions; ++index) samples.push_back(secondsOf(work));
    return median(std::move(samples));
}

double toolSeconds(const std::vector<std::string>& command) {
    // Opened before the clock starts, so that only spawning, running and reaping the tool are
    // timed.
    UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    int code = 0;
    double seconds = secondsOf([&] {
        pid_t pid = platform::spawnChild(command.front(), {command.begin() + 1, command.end()}, sink.get());
        code = platform::reapChild(pid);
    });
    if (code != 0) throw std::runtime_error(command.front() + " failed");
    return seconds;
}

double peakResidentMiB() {
    // VmHWM belongs to this program's memory alone; getrusage would also count a spawning process whose
    // memory a child shared until exec.
    std::ifstream status("/proc/self/status");
    // The kernel gives this figure in KiB, so "VmHWM: 20480 kB" becomes 20 MiB.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

Scratch::Scratch(const std::string& name)
    : path_(std::filesystem::current_path() / ("bench-scratch-" + name)) {
    // Clears what an interrupted run may have left behind.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

Scratch::~Scratch() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeRandomFile(const std::filesystem::path& path, size_t size) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    // The fixed seed gives the same bytes on each run, so results can be compared.
    std::mt19937_64 random(42);
    // 131,072 words of 8 bytes make a block of 1 MiB. A size of 2.5 MiB is written as 1, 1 and 0.5
    // MiB.
    std::vector<uint64_t> block(1 << 17);
    for (size_t written = 0; written < size;) {
        for (auto& word : block) word = random();
        size_t count = std::min(size - written, block.size() * sizeof(uint64_t));
        stream.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(count));
        written += count;
    }
    // One check is enough, since a failed write leaves the stream in its failed state.
    if (!stream) throw std::runtime_error("cannot write " + path.string());
}

std::string writeLargePluginPackage(const std::filesystem::path& folder, size_t size, int entries) {
    auto source = folder / "source";
    std::filesystem::create_directories(source / "files");
    std::ofstream(source / "manifest.json")
        << R"({"id":"local.ovra.generator.uxp","version":"1.4.0","host":{"app":"PS","minVersion":"24.4.0"}})";
    // With 10 entries this writes f1 to f8, each a tenth of the size; the manifest and the
    // "files/" folder are the other two entries.
    for (int index = 1; index < entries - 1; ++index)
        writeRandomFile(source / "files" / std::string("f").append(std::to_string(index)),
                        size / static_cast<size_t>(entries));
    auto archive = (folder / "plugin.ccx").string();
    // The paths go in as arguments, so the shell does not interpret their characters. After the cd
    // a relative archive path would point inside the source folder, so `folder` must be absolute.
    auto result = run(
        "/bin/sh",
        {"-c", "cd -- \"$1\" && exec /usr/bin/zip -q -0 -r \"$2\" .", "sh", source.string(), archive}, 600);
    if (result.code != 0) throw std::runtime_error("zip failed: " + result.output);
    std::filesystem::remove_all(source);
    return archive;
}

// A ratio below 1 means that ours is the smaller figure, which is good for a time and bad for a
// throughput.
void report(const std::string& measure, double ours, const std::string& tool, double theirs,
            const std::string& unit) {
    std::printf("%s: ours %.4g %s, %s %.4g %s, ratio %.3f\n", measure.c_str(), ours, unit.c_str(),
                tool.c_str(), theirs, unit.c_str(), theirs == 0 ? 0.0 : ours / theirs);
    std::fflush(stdout);
}

void reportValue(const std::string& measure, double value, const std::string& unit) {
    std::printf("%s: %.4g %s\n", measure.c_str(), value, unit.c_str());
    std::fflush(stdout);
}

}  // namespace ovra::bench
