#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ovra::bench {

// Wall-clock seconds of one call.
double secondsOf(const std::function<void()>& work);

// The middle value (the upper one of an even count); `values` must not be empty.
double median(std::vector<double> values);

// Median wall-clock seconds over `repetitions` calls.
double medianSeconds(int repetitions, const std::function<void()>& work);

// Wall-clock seconds of a standard tool run to completion, output discarded. Throws when it fails.
double toolSeconds(const std::vector<std::string>& command);

// Peak resident set of this program since it started, in MiB.
double peakResidentMiB();

// A scratch folder under the build folder, emptied when created and removed at exit of the object.
class Scratch {
  public:
    explicit Scratch(const std::string& name);
    ~Scratch();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A file of `size` pseudo-random bytes (not compressible).
void writeRandomFile(const std::filesystem::path& path, size_t size);

// A stored (uncompressed) modern plug-in package of about `size` bytes in `entries` entries (the manifest
// of version 1.4.0 and random files), made with the real zip at folder/"plugin.ccx"; returns its path.
std::string writeLargePluginPackage(const std::filesystem::path& folder, size_t size, int entries);

// Prints "<measure>: ours <ours> <unit>, <tool> <theirs> <unit>, ratio <ours/theirs>".
void report(const std::string& measure, double ours, const std::string& tool, double theirs,
            const std::string& unit);

// Prints "<measure>: <value> <unit>" for figures without a standard tool to compare with.
void reportValue(const std::string& measure, double value, const std::string& unit);

}  // namespace ovra::bench
