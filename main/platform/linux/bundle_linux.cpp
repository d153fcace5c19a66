/*
 * Opens an application bundle's folder and answers questions from its Contents/Info.plist.
 * openBundle reads the list once and keeps the JSON beside the path, and the member functions look
 * their keys up in that copy. A bundle whose list is absent or unreadable still opens, with an
 * empty object: its identifier is then empty and it has no executable path.
 */
#include "platform/Bundle.hpp"

#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include "platform/PropertyList.hpp"

namespace ovra::platform {
namespace {

// Information property lists are a few kilobytes; anything this large is not one.
constexpr off_t informationListLimit = 4 * 1024 * 1024;

nlohmann::json readInformationList(const std::string& bundlePath) {
    std::string path = bundlePath + "/Contents/Info.plist";
    struct stat status {};
    // The type and size are checked before the read, so an oversized file or a pipe is never
    // opened.
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > informationListLimit)
        return nlohmann::json::object();
    std::ifstream stream(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (!stream.good() && !stream.eof()) return nlohmann::json::object();
    try {
        nlohmann::json info = parsePropertyList(bytes);
        return info.is_object() ? info : nlohmann::json::object();
    } catch (const std::exception&) {
        return nlohmann::json::object();
    }
}

std::string textMember(const nlohmann::json& info, const char* key) {
    auto found = info.find(key);
    return found != info.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::string Bundle::identifier() const { return textMember(info, "CFBundleIdentifier"); }

std::optional<std::string> Bundle::executablePath() const {
    std::string name = textMember(info, "CFBundleExecutable");
    // The name must stay directly inside Contents/MacOS: a value such as "../tool" would lead out
    // of it and counts as no executable.
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    return path + "/Contents/MacOS/" + name;
}

std::optional<Bundle> openBundle(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    return Bundle{path, readInformationList(path)};
}

}  // namespace ovra::platform
