/*
 * Turns a built bundle into a release archive of a chosen version by copying it, rewriting its
 * property list, sealing it and zipping it. The built bundle itself is left unchanged.
 */
#include "tests/support/AssistantArchive.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Core/Run.hpp"
#include "installation/BundleVerification.hpp"
#include "platform/PropertyList.hpp"
#include "platform/linux/tools/CodeSeal.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra::test {

namespace fs = std::filesystem;

std::string zippedAssistant(const fs::path& folder, const std::string& built, const std::string& version) {
    const fs::path source = folder / "source";
    const fs::path bundle = source / macAssistantAppName;
    fs::create_directories(source);
    fs::copy(built, bundle, fs::copy_options::recursive);
    nlohmann::json info = platform::parsePropertyList(readFile(bundle / "Contents/Info.plist"));
    info["CFBundleShortVersionString"] = version;
    writeFile(bundle / "Contents/Info.plist", platform::xmlPropertyList(info));
    // Sealing must follow the version change, because a seal made earlier would not match the
    // rewritten property list.
    platform::sealBundle(bundle.string());
    const std::string archive = (folder / "assistant.zip").string();
    // Zipping from inside `source` makes entry names start at the bundle. Paths travel as shell
    // arguments, so spaces need no escaping.
    CommandResult zipped = run("/bin/sh",
                               {"-c", "cd -- \"$1\" && exec /usr/bin/zip -q -1 -r \"$2\" \"$3\"", "sh",
                                source.string(), archive, macAssistantAppName},
                               300);
    if (zipped.code != 0) throw std::runtime_error("zip failed: " + zipped.output);
    fs::remove_all(source);
    return readFile(archive);
}

}  // namespace ovra::test
