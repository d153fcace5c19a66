#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Core/Clock.hpp"
#include "Core/Files.hpp"
#include "Core/JsonValues.hpp"

namespace ovra {

// The assistant's data folder: home + "Library/Application Support/Ovra Plugin Assistant".
std::string portalRoot();
// The folder shared with the plug-in: portalRoot() + "/bridge".
std::string companionRoot();

// Makes `folder` exist (with its parents) as a folder of this user with permissions 0700, repairing wider
// permissions. Throws the link guard's error, the file system's, or "助手目录不属于当前用户".
void privateDirectory(const std::string& folder);

// Writes `dictionary` as compact JSON to the bridge file `name`, atomically, with permissions 0600.
void writeBridge(const std::string& name, const Json& dictionary, Flush flush = Flush::toDisk);

// The bridge file `name` as an object (empty when its top level is not one), or nothing when it does not
// exist. Files over 4096 bytes are refused unread with "插件连接消息过大"; malformed JSON throws.
std::optional<Json> readBridge(const std::string& name);
// The bytes of a bridge file as readBridge reads them.
Json bridgeContent(std::string_view bytes);

// Milliseconds since 1970-01-01 UTC.
double bridgeTime(const Clock& clock = systemClock());

}  // namespace ovra
