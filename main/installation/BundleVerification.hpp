#pragma once

#include <optional>
#include <string>

#include "Core/JsonValues.hpp"
#include "installation/AssistantLocations.hpp"
#include "platform/RunningApplications.hpp"

namespace ovra {

inline constexpr const char* macAssistantAppName = "Ovra 官方插件助手.app";
inline constexpr const char* assistantBundleID = "local.ovra.unified-assistant";

// The bundle's Info.plist, only when the bundle is the assistant; otherwise throws "助手应用身份不匹配".
Json macAssistantInfo(const std::string& bundle);

// Both shipped plug-in branches are exactly their signed releases and the bundle's seal holds.
void verifyMacBundle(const std::string& bundle);

// Whether both paths name the same place once standardised.
bool macAssistantSamePath(const std::string& first, const std::string& second);

// Whether the running bundle is the installed bundle at `target`, by path or as a translocated copy.
bool macAssistantIsInstalled(const std::string& running, const std::string& target = durableAssistantURL());

// Whether a process's bundle and executable are the installed copy at `target`.
bool macAssistantCopyMatches(const std::string& bundle, const std::string& executable,
                             const std::string& target);

// Whether a running process is exactly the installed build at `target`.
bool macAssistantLaunchMatches(const std::optional<platform::RunningApplication>& application,
                               const std::string& target,
                               const std::string& expectedBundleID = assistantBundleID);

}  // namespace ovra
