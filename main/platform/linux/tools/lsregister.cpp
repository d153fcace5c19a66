// Stands in for the system's application-database tool on this platform: a registered application bundle
// becomes a desktop entry under $HOME/.local/share/applications that opens its executable and the URL
// schemes its Info.plist declares, with the bundle's brand mark as its icon.
//   lsregister -f BUNDLE   register (or refresh) the bundle; -10811 when it is not an application
//   lsregister -u BUNDLE   unregister it; -10814 for a bundle that was never registered
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "Core/Digest.hpp"
#include "Core/Files.hpp"
#include "platform/Folders.hpp"
#include "platform/PropertyList.hpp"
#include "platform/linux/tools/DesktopEntry.hpp"

namespace {

namespace fs = std::filesystem;
using ovra::platform::desktopValue;

constexpr size_t infoLimit = 1024 * 1024;

// The entry's name depends on the bundle's path alone, so registering again overwrites the same
// file and unregistering finds it without reading the bundle. Normalising is purely textual:
// /Apps/./Foo.app and /Apps/Foo.app share one entry, but links are not resolved.
std::string entryPath(const std::string& bundle) {
    const std::string standard = fs::path(bundle).lexically_normal().generic_string();
    return ovra::platform::homeFolder() + "/.local/share/applications/ovra-app-" +
           ovra::sha256Hex(standard).substr(0, 24) + ".desktop";
}

// A missing key and a value of another type both give an empty string, so callers test only for
// empty.
std::string textOf(const nlohmann::json& info, const char* key) {
    auto found = info.find(key);
    return found != info.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Each scheme becomes one item closed by its own semicolon: the names a and b give
// "x-scheme-handler/a;x-scheme-handler/b;". Malformed parts are skipped one by one and leave the
// others in place. A name holding a semicolon, line break or backslash is dropped, because
// registerBundle writes the list without escaping it.
std::string schemes(const nlohmann::json& info) {
    std::string list;
    auto types = info.find("CFBundleURLTypes");
    if (types == info.end() || !types->is_array()) return list;
    for (const auto& type : *types) {
        auto names = type.is_object() ? type.find("CFBundleURLSchemes") : type.end();
        if (!type.is_object() || names == type.end() || !names->is_array()) continue;
        for (const auto& name : *names)
            if (name.is_string() && name.get<std::string>().find_first_of(";\n\r\\") == std::string::npos)
                list += "x-scheme-handler/" + name.get<std::string>() + ";";
    }
    return list;
}

int registerBundle(const std::string& bundle) {
    nlohmann::json info;
    // An unreadable or malformed Info.plist leaves info null, which gives an empty executable name
    // and so ends in the -10811 answer below.
    try {
        info = ovra::platform::parsePropertyList(
            ovra::readFileContents(bundle + "/Contents/Info.plist", infoLimit));
    } catch (const std::exception&) {
    }
    const std::string executableName = info.is_object() ? textOf(info, "CFBundleExecutable") : "";
    const std::string executable = bundle + "/Contents/MacOS/" + executableName;
    // The name must be a single path component; a slash could lead out of the MacOS folder.
    if (executableName.empty() || executableName.find('/') != std::string::npos ||
        !fs::is_regular_file(executable)) {
        std::cerr << "lsregister: " << bundle << ": error -10811 (not an application)\n";
        return 1;
    }
    std::string name = textOf(info, "CFBundleDisplayName");
    // Without a display name the folder's name serves, less its extension: /Apps/Foo.app gives
    // Foo.
    if (name.empty()) name = fs::path(bundle).stem().string();
    const std::string mimeTypes = schemes(info);
    const std::string icon = bundle + "/Contents/Resources/ovra-brand.png";
    // The %u, which receives the opened URL, is appended after desktopExec has run, since passing
    // it as an argument would quote it and double its percent sign. It appears only when the
    // bundle declares a usable scheme.
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + desktopValue(name) +
                        "\nExec=" + ovra::platform::desktopExec({executable}) +
                        (mimeTypes.empty() ? "" : " %u") + "\nX-Ovra-Bundle=" + desktopValue(bundle) + "\n";
    if (!mimeTypes.empty()) entry += "MimeType=" + mimeTypes + "\n";
    if (fs::is_regular_file(icon)) entry += "Icon=" + desktopValue(icon) + "\n";
    ovra::platform::writeDesktopEntry(entryPath(bundle), entry);
    return 0;
}

int unregisterBundle(const std::string& bundle) {
    // The bundle itself is not looked at, so one already deleted from disk can still be
    // unregistered. remove returns false when there was no entry; other failures throw and are
    // reported by main.
    if (!fs::remove(entryPath(bundle))) {
        std::cerr << "lsregister: " << bundle << ": error -10814 (application not registered)\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Only absolute paths are accepted: the path is hashed into the entry's name and written into
    // Exec, where a relative one would depend on the working folder.
    if (arguments.size() != 2 || (arguments[0] != "-f" && arguments[0] != "-u") || arguments[1].empty() ||
        arguments[1].front() != '/') {
        std::cerr << "usage: lsregister -f BUNDLE | lsregister -u BUNDLE (absolute paths)\n";
        return 2;
    }
    try {
        return arguments[0] == "-f" ? registerBundle(arguments[1]) : unregisterBundle(arguments[1]);
    } catch (const std::exception& error) {
        std::cerr << "lsregister: " << arguments[1] << ": " << error.what() << "\n";
        return 1;
    }
}
