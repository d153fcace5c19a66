#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ovra::test {

// What a test application bundle holds.
struct BundleSpec {
    std::string identifier = "com.adobe.Photoshop";
    std::optional<std::string> shortVersion = "26.0.0";
    std::string executable = "Adobe Photoshop";
    bool binaryInfo = false;            // binary rather than XML Info.plist
    bool executableBit = true;
    std::string executableSource;       // a file to copy as the executable; a small script when empty
    nlohmann::json extraInfo = nlohmann::json::object();
};

// Builds `bundle` (…/Name.app) with Contents/Info.plist and Contents/MacOS/<executable>.
std::filesystem::path makeBundle(const std::filesystem::path& bundle, const BundleSpec& spec = {});

// Info.plist bytes for `info`, XML or binary.
std::string propertyListBytes(const nlohmann::json& info, bool binary);

}  // namespace ovra::test
