/*
 * Makes sealed assistant bundles for the installation tests and reads back what an installation
 * left behind. The build text given to `makeAssistant` ends up in the executable, where `buildOf`
 * reads it, so two copies of equal version can still be told apart.
 */
#include "tests/installation/AssistantCopies.hpp"

#include "tests/support/SealedAssistant.hpp"

namespace ovra::test {

namespace fs = std::filesystem;

void makeAssistant(const fs::path& bundle, const std::string& version, const std::string& build) {
    makeSealedAssistant(OVRA_ASSISTANT_BUNDLE, bundle, version, build);
}

std::string buildOf(const fs::path& bundle) {
    return readFile(bundle / "Contents/MacOS/OvraAssistant");
}

std::vector<std::string> entriesStartingWith(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code missing;
    // With the error code, a folder that cannot be opened yields no entries instead of throwing.
    for (const auto& entry : fs::directory_iterator(folder, missing))
        if (entry.path().filename().string().starts_with(prefix))
            names.push_back(entry.path().filename().string());
    return names;
}

InstallPlaces::InstallPlaces() {
    // The user's own Applications folder is not created here.
    fs::create_directories(system);
    fs::create_directories(home.path() / "Desktop");
}

std::string downloadedAssistant(const std::filesystem::path& downloads, const std::string& version,
                                const std::string& build) {
    const std::filesystem::path bundle = downloads / build / "Ovra 官方插件助手.app";
    makeAssistant(bundle, version, build);
    return bundle.string();
}

std::set<std::string> registeredBundles(const std::string& home) {
    std::set<std::string> bundles;
    std::error_code missing;
    for (const auto& entry :
         std::filesystem::directory_iterator(home + "/.local/share/applications", missing)) {
        const std::string content = readFile(entry.path());
        const auto start = content.find("X-Ovra-Bundle=");
        if (start == std::string::npos) continue;
        const auto end = content.find('\n', start);
        // 14 is the length of `X-Ovra-Bundle=`. With `start` 0 and `end` 16, two characters are
        // taken. On a last line without a newline `end` is `npos`, and `substr` stops at the end
        // of the text.
        bundles.insert(content.substr(start + 14, end - start - 14));
    }
    return bundles;
}

}  // namespace ovra::test
