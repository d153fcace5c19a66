#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ovra::platform {

// An application bundle: a folder with Contents/Info.plist and Contents/MacOS/<executable>.
struct Bundle {
    std::string path;
    nlohmann::json info = nlohmann::json::object();  // the information property list, empty when unreadable

    // CFBundleIdentifier, or the empty text when absent or not text.
    std::string identifier() const;
    // Contents/MacOS/ + CFBundleExecutable, when the bundle names one.
    std::optional<std::string> executablePath() const;
};

// The bundle at `path` (used as given), or nothing when it is not a folder.
std::optional<Bundle> openBundle(const std::string& path);

}  // namespace ovra::platform
