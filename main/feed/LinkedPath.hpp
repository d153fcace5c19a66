#pragma once

#include <string>

namespace ovra {

// Throws AssistantError "安装路径包含符号链接，已停止：" + the link's path when `path` or any of its parents
// is a symbolic link, except the system's own "/var" → "private/var" and "/tmp" → "private/tmp" owned by
// root. Paths that do not exist are passed over.
void rejectLinkedPath(const std::string& path);

}  // namespace ovra
