#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ovra {

// One Photoshop installation found on the Mac.
struct Photoshop {
    std::string path;  // the application bundle, every symbolic link resolved
    std::string name;  // the bundle's folder name without ".app"
    std::string version;  // CFBundleShortVersionString as stored
    bool compatible = false;  // version ≥ the minimum asked for when the record was built

    friend bool operator==(const Photoshop&, const Photoshop&) = default;
};

// Encoded as {"path", "name", "version", "compatible"}; all four are required when decoding.
void to_json(nlohmann::json& json, const Photoshop& photoshop);
void from_json(const nlohmann::json& json, Photoshop& photoshop);

}  // namespace ovra
