#pragma once

#include <string>
#include <string_view>

#include "platform/UniqueFd.hpp"

namespace ovra {

// Names of an installation's scratch folders: "direct-"UUID in the branch's data folder, "~Ovra-stage-"UUID
// beside the plug-in's folder.
inline constexpr std::string_view workingPrefix = "direct-";
inline constexpr std::string_view stagePrefix = "~Ovra-stage-";

// Removes the folders named `prefix` + UUID in `folder`, left by an installation or removal that was
// killed; called under the branch's lock, when nobody else uses them. Errors are ignored.
void removeLeftovers(const std::string& folder, std::string_view prefix);

// Takes the branch's installation lock (cache/"direct-install.lock") without waiting; it is held while the
// descriptor lives. Throws "无法创建安装锁" or "另一安装任务正在进行".
UniqueFd takeInstallLock(const std::string& cache);

}  // namespace ovra
