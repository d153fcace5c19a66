#include "tests/support/Bundles.hpp"

#include <memory>
#include <stdexcept>

#include <plist/plist.h>

#include "platform/PropertyList.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra::test {

std::string propertyListBytes(const nlohmann::json& info, bool binary) {
    std::string xml = platform::xmlPropertyList(info);
    if (!binary) return xml;
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    std::unique_ptr<void, decltype(&plist_free)> owner(root, &plist_free);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    if (bytes == nullptr) throw std::runtime_error("binary property list failed");
    std::string result(bytes, length);
    free(bytes);
    return result;
}

std::filesystem::path makeBundle(const std::filesystem::path& bundle, const BundleSpec& spec) {
    nlohmann::json info = spec.extraInfo;
    info["CFBundleIdentifier"] = spec.identifier;
    info["CFBundleExecutable"] = spec.executable;
    if (spec.shortVersion) info["CFBundleShortVersionString"] = *spec.shortVersion;
    writeFile(bundle / "Contents/Info.plist", propertyListBytes(info, spec.binaryInfo));
    const auto executable = bundle / "Contents/MacOS" / spec.executable;
    using std::filesystem::perms;
    const perms mode = spec.executableBit ? perms::owner_all | perms::group_read | perms::group_exec
                                          : perms::owner_read | perms::owner_write;
    if (spec.executableSource.empty()) {
        writeFile(executable, "#!/bin/sh\nexit 0\n", mode);
    } else {
        std::filesystem::create_directories(executable.parent_path());
        std::filesystem::copy_file(spec.executableSource, executable, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(executable, mode);
    }
    return bundle;
}

}  // namespace ovra::test
