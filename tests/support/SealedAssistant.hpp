#pragma once

#include <filesystem>
#include <string>

namespace ovra::test {

// A sealed assistant bundle at `bundle`: the signed plug-in branches and Info.plist of the built bundle
// `built`, relabelled as `version`, and a small executable whose bytes say `build`.
void makeSealedAssistant(const std::filesystem::path& built, const std::filesystem::path& bundle,
                         const std::string& version, const std::string& build);

}  // namespace ovra::test
