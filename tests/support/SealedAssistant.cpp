/*
 * Builds a bundle from an already built one: it copies the resources, rewrites the version in
 * Info.plist, puts a shell script in place of the executable and then seals the result.
 */
#include "tests/support/SealedAssistant.hpp"

#include <nlohmann/json.hpp>

#include "platform/PropertyList.hpp"
#include "platform/linux/tools/CodeSeal.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra::test {

namespace fs = std::filesystem;

void makeSealedAssistant(const fs::path& built, const fs::path& bundle, const std::string& version,
                         const std::string& build) {
    // Also creates Contents, which the copy below needs, since fs::copy makes only the last folder
    // of its target.
    fs::create_directories(bundle / "Contents/MacOS");
    fs::copy(built / "Contents/Resources", bundle / "Contents/Resources", fs::copy_options::recursive);
    nlohmann::json info = platform::parsePropertyList(readFile(built / "Contents/Info.plist"));
    info["CFBundleShortVersionString"] = version;
    writeFile(bundle / "Contents/Info.plist", platform::xmlPropertyList(info));
    // Two bundles of the same version still differ in their bytes when `build` differs.
    writeFile(bundle / "Contents/MacOS/OvraAssistant", "#!/bin/sh\necho " + build + "\n",
              fs::perms::owner_all);
    // Comes last, once every file has its final content.
    platform::sealBundle(bundle.string());
}

}  // namespace ovra::test
