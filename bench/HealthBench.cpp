// Plug-in health over a 200 MiB, 3,000-file installed copy: verifyCopy against its installed-file record next
// to sha256sum over the same files, and the inventory of four Photoshops with such a copy each (no hashing)
// next to du -sb over the same folders.
#include <string>
#include <vector>

#include "bench/support/LargePackage.hpp"
#include "bench/support/Measure.hpp"
#include "bench/support/SamplePhotoshop.hpp"
#include "engine/Engine.hpp"
#include "engine/InstallFolder.hpp"
#include "engine/InstalledFiles.hpp"
#include "health/Inventory.hpp"
#include "health/VerifyCopy.hpp"

using namespace ovra;
namespace fs = std::filesystem;

namespace {

// Installs one large prepared package into several sample Photoshops and then measures two health
// operations on the result. The first installed copy is verified file by file, and afterwards all
// hosts are listed together. Both operations reach the engine through the same HealthPlaces, which
// the installs use as well, so they work with the same cache folder and defaults. Each measurement
// is followed by a check of its result, so that a run that failed early is not reported as a fast
// one.
constexpr size_t mebibyte = 1024 * 1024;
constexpr size_t packageSize = 200 * mebibyte;
constexpr int entries = 3000;
constexpr int photoshops = 4;

Photoshop makePhotoshop(const fs::path& folder, const std::string& name) {
    const fs::path bundle = folder / (name + ".app");
    bench::writeSamplePhotoshop(bundle, "26.1.0");
    // The record is filled in by hand instead of being discovered, so its path and version must
    // agree with the bundle written above.
    return Photoshop{bundle.string(), name, "26.1.0", true};
}

}  // namespace

int main() {
    bench::Scratch scratch("health");
    const bench::LargePackage prepared = bench::prepareLargePackage(scratch.path(), packageSize, entries);
    // These are references into prepared, which therefore has to outlive their use.
    const fs::path& home = prepared.home;
    const fs::path& resources = prepared.resources;
    const std::string& archive = prepared.archive;
    const Release& release = prepared.release;
    HealthPlaces places;
    // Builds a new Engine on every call. Cache folder and defaults domain carry the branch name,
    // which keeps the branches apart.
    places.engineFor = [&](const std::string& branch) {
        return std::make_unique<Engine>(resources.string(), (scratch.path() / "cache" / branch).string(),
                                        platform::Defaults("local.ovra.unified-assistant." + branch));
    };
    places.systemExtensions = (scratch.path() / "system-extensions").string();

    std::vector<Photoshop> hosts;
    for (int index = 1; index <= photoshops; ++index) {
        // Indexes 1 to 4 give the names 2021 to 2024; the version inside is 26.1.0 for all of
        // them.
        const std::string name = "Adobe Photoshop 202" + std::to_string(index);
        hosts.push_back(makePhotoshop(home / "Applications" / name, name));
        places.engineFor("modern")->installDirect(release, archive, hosts.back());
    }

    const std::string installed = directContainer(hosts[0]) + "/" + modernID;
    const PluginCopy copy{installed, "product", "modern", modernID, "1.4.0"};
    // All paths go into one command line, so a single sha256sum process reads the whole copy and
    // process start is paid once per round.
    std::vector<std::string> hashAll{"/usr/bin/sha256sum"};
    for (const InstalledFile& file : folderContent(installed).files)
        hashAll.push_back(installed + "/" + file.path);
    std::string state;
    const double verify = bench::medianSeconds(3, [&] { state = verifyCopy(copy, places).state; });
    if (state != "intact") throw std::runtime_error("the installed copy is " + state);
    const double hash = bench::medianSeconds(3, [&] { bench::toolSeconds(hashAll); });
    bench::report("verifyCopy of a 200 MiB/3000-file installed copy", verify, "sha256sum of its files", hash,
                  "s");

    std::vector<std::string> sizeAll{"/usr/bin/du", "-sb"};
    for (const Photoshop& host : hosts) sizeAll.push_back(directContainer(host) + "/" + modernID);
    size_t copies = 0;
    const double listed = bench::medianSeconds(9, [&] {
        // Reset in every round, since the lambda runs nine times: without it, four copies would
        // add up to 36 and the check below would throw.
        copies = 0;
        for (const HostCopies& host : inventory(hosts, places).photoshops) copies += host.copies.size();
    });
    if (copies != photoshops) throw std::runtime_error("the inventory missed copies");
    const double sized = bench::medianSeconds(9, [&] { bench::toolSeconds(sizeAll); });
    bench::report("inventory of 4 Photoshops with a 3000-file copy each", listed * 1000,
                  "du -sb of the copies", sized * 1000, "ms");
    return 0;
}
