#include "tests/installation/AssistantCopies.hpp"

#include "platform/PropertyList.hpp"
#include "platform/linux/tools/CodeSeal.hpp"

namespace ovra::test {

namespace fs = std::filesystem;

void makeAssistant(const fs::path& bundle, const std::string& version, const std::string& build) {
    const fs::path built = OVRA_ASSISTANT_BUNDLE;
    fs::create_directories(bundle / "Contents/MacOS");
    fs::copy(built / "Contents/Resources", bundle / "Contents/Resources", fs::copy_options::recursive);
    nlohmann::json info = platform::parsePropertyList(readFile(built / "Contents/Info.plist"));
    info["CFBundleShortVersionString"] = version;
    writeFile(bundle / "Contents/Info.plist", platform::xmlPropertyList(info));
    writeFile(bundle / "Contents/MacOS/OvraAssistant", "#!/bin/sh\necho " + build + "\n",
              fs::perms::owner_all);
    platform::sealBundle(bundle.string());
}

std::string buildOf(const fs::path& bundle) {
    return readFile(bundle / "Contents/MacOS/OvraAssistant");
}

std::vector<std::string> entriesStartingWith(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code missing;
    for (const auto& entry : fs::directory_iterator(folder, missing))
        if (entry.path().filename().string().starts_with(prefix))
            names.push_back(entry.path().filename().string());
    return names;
}

InstallPlaces::InstallPlaces() {
    fs::create_directories(system);
    fs::create_directories(home.path() / "Desktop");
}

}  // namespace ovra::test
