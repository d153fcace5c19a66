#pragma once

#include <filesystem>
#include <string>

namespace ovra::test {

// The assistant bundle at `built`, relabelled as `version`, sealed again and zipped with the real zip tool
// (scratch files go to `folder`); returns the archive's bytes.
std::string zippedAssistant(const std::filesystem::path& folder, const std::string& built,
                            const std::string& version);

}  // namespace ovra::test
