#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovra::test {

// What a test application bundle holds.
struct BundleSpec {
    std::string identifier = "com.adobe.Photoshop";
    std::optional<std::string> shortVersion = "26.0.0";
    std::string executable = "Adobe Photoshop";
    bool binaryInfo = false;            // binary rather than XML Info.plist
    bool executableBit = true;
    std::string executableSource;       // a file to copy as the executable
    std::string executableBytes;        // the executable's content when no file is copied; a small script when empty
    nlohmann::json extraInfo = nlohmann::json::object();
};

// Builds `bundle` (…/Name.app) with Contents/Info.plist and Contents/MacOS/<executable>.
std::filesystem::path makeBundle(const std::filesystem::path& bundle, const BundleSpec& spec = {});

// A minimal Mach-O executable for the given architectures ("x86_64", "arm64"); several make a universal file.
std::string machOExecutable(const std::vector<std::string>& architectures);

// Info.plist bytes for `info`, XML or binary.
std::string propertyListBytes(const nlohmann::json& info, bool binary);

}  // namespace ovra::test
