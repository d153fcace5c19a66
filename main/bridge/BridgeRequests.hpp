#pragma once

#include <string>

#include "Core/JsonValues.hpp"
#include "bridge/BridgeFiles.hpp"

namespace ovra {

// How far a request's "time" may be from the assistant's clock, either way.
inline constexpr double requestWindowMilliseconds = 600000;

// Throws when an account request read from `branch`'s request file must be ignored:
// "插件请求无效或已过期", "插件连接码无效" or "插件登录信息无效".
void validateCompanion(const Json& request, const std::string& branch, double now = bridgeTime());

// Whether an update request read from `branch`'s request file is to be answered.
bool validUpdateRequest(const Json& request, const std::string& branch, double now);

}  // namespace ovra
