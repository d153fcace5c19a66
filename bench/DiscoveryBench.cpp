// discoverPhotoshop over an Applications folder holding 200 candidate bundles.
#include <fstream>

#include "bench/support/Measure.hpp"
#include "discovery/Discovery.hpp"

using namespace ovra;

namespace {

// Fills a scratch folder with minimal app bundles, each an Info.plist and a stub executable, and
// then times the search over them. main picks folder, identifier and version from the loop index,
// so the tree is the same on every run and the reported count can be compared between runs.
void writeBundle(const std::filesystem::path& bundle, const std::string& identifier, const std::string& version) {
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>"
        << "<key>CFBundleExecutable</key><string>App</string>"
        << "<key>CFBundleShortVersionString</key><string>" << version << "</string></dict></plist>\n";
    auto executable = bundle / "Contents/MacOS/App";
    std::ofstream(executable) << "#!/bin/sh\n";
    // A file created through ofstream gets no execute bit, so it is set here.
    std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
}

}  // namespace

int main() {
    bench::Scratch scratch("discovery");
    const auto applications = scratch.path() / "Applications";
    for (int index = 0; index < 200; ++index) {
        // One in ten is a Photoshop, some of them inside a Photoshop-named folder as installed by Adobe.
        bool photoshop = index % 10 == 0;
        // Indexes 0, 20 up to 180 get a folder of their own, while 10, 30 up to 190 lie directly
        // in Applications. That makes 20 Photoshops, with versions from 20.0.0 to 39.0.0.
        auto folder = photoshop && index % 20 == 0 ? applications / ("Adobe Photoshop " + std::to_string(index)) : applications;
        writeBundle(folder / ("App " + std::to_string(index) + ".app"), photoshop ? "com.adobe.Photoshop" : "com.example.app",
                    std::to_string(20 + index / 10) + ".0.0");
    }
    DiscoveryPlaces places{{applications.string()}, ""};
    size_t found = 0;
    double median = bench::medianSeconds(51, [&] { found = discoverPhotoshop("0.0.0", {}, places).size(); });
    bench::reportValue("discoverPhotoshop over 200 bundles (" + std::to_string(found) + " Photoshops) median", median * 1000, "ms");
    return 0;
}
