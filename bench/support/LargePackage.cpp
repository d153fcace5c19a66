/*
 * Builds a plug-in package and the folders an engine benchmark installs from, then fills in a
 * release record that describes the finished archive.
 */
#include "bench/support/LargePackage.hpp"

#include <cstdlib>
#include <fstream>

#include "Core/Digest.hpp"
#include "bench/support/Measure.hpp"

namespace ovra::bench {

LargePackage prepareLargePackage(const std::filesystem::path& scratch, size_t size, int entries) {
    LargePackage prepared;
    prepared.home = scratch / "home";
    std::filesystem::create_directories(prepared.home);
    setenv("HOME", prepared.home.c_str(), 1);

    prepared.archive = writeLargePluginPackage(scratch, size, entries);
    prepared.resources = scratch / "resources";
    std::filesystem::create_directories(prepared.resources);
    std::ofstream(prepared.resources / "config.json")
        << R"({"platform":"macos","pluginID":"local.ovra.generator.uxp","publicKey":"AA==",)"
           R"("feedURL":"https://updates.ovra.test/plugin-updates/macos/modern/stable.json",)"
           R"("allowedHost":"updates.ovra.test","helperVersion":"2.3.3"})";

    // The id, version and minimum host version repeat what writeLargePluginPackage puts in
    // manifest.json, so change them together.
    prepared.release.pluginID = "local.ovra.generator.uxp";
    prepared.release.version = "1.4.0";
    prepared.release.minPhotoshop = "24.4.0";
    // Measured on the finished archive, because the zip headers and the rounding per entry make it
    // differ from the requested size.
    prepared.release.size = static_cast<int64_t>(std::filesystem::file_size(prepared.archive));
    prepared.release.sha256 = fileSHA256(prepared.archive);
    return prepared;
}

}  // namespace ovra::bench
