#pragma once

#include <string>
#include <vector>

namespace ovra::platform {

// The current user's home folder, without a trailing slash.
std::string homeFolder();

// The user's temporary folder, without a trailing slash.
std::string temporaryFolder();

// The names in a folder, without "." and ".."; empty when it cannot be read.
std::vector<std::string> folderEntries(const std::string& folder);

}  // namespace ovra::platform
