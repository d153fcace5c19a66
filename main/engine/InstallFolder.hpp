#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Core/Photoshop.hpp"
#include "feed/Package.hpp"

namespace ovra {

// The modern plug-in's identity (the compatibility panel's is `compatID`); each names the plug-in's
// folder in its container.
inline constexpr const char* modernID = "local.ovra.generator.uxp";

// The folder a Photoshop loads this assistant's plug-in from: "Plug-ins/Ovra" beside a modern Photoshop,
// the user's CEP extensions folder for a compatibility one (which needs Intel code to load a CEP panel).
std::string directContainer(const Photoshop& photoshop);

// The version that an installed plug-in's manifest declares: the compatibility panel's CSXS/manifest.xml,
// the modern plug-in's manifest.json. Throws "已安装插件清单无效" or the parser's error.
std::string compatibilityVersion(std::string_view bytes);
std::string modernVersion(std::string_view bytes);

// The version of the plug-in installed in the folder `at`, read from its manifest; nothing when there is
// no such folder.
std::optional<std::string> installedPluginVersion(const std::string& at, const std::string& branch);

}  // namespace ovra
