#include "Core/Photoshop.hpp"

namespace ovra {

void to_json(nlohmann::json& json, const Photoshop& photoshop) {
    json = {{"path", photoshop.path},
            {"name", photoshop.name},
            {"version", photoshop.version},
            {"compatible", photoshop.compatible}};
}

void from_json(const nlohmann::json& json, Photoshop& photoshop) {
    // `at` throws for a missing member and `get` for a mistyped one.
    photoshop.path = json.at("path").get<std::string>();
    photoshop.name = json.at("name").get<std::string>();
    photoshop.version = json.at("version").get<std::string>();
    photoshop.compatible = json.at("compatible").get<bool>();
}

}  // namespace ovra
