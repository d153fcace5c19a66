/*
 * Finds the user's home and temporary folders and lists a folder's entries. Both folder paths come
 * without a trailing slash, except for the root itself.
 */
#include "platform/Folders.hpp"

#include <cstdlib>
#include <filesystem>

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

namespace ovra::platform {
namespace {

// "/home/a//" becomes "/home/a", while "/" stays as it is.
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string homeFolder() {
    // An empty or relative HOME is passed over in favour of the account database.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return withoutTrailingSlash(home);
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return withoutTrailingSlash(entry->pw_dir);
    return "/";
}

std::string temporaryFolder() { return withoutTrailingSlash(std::filesystem::temp_directory_path().string()); }

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* directory = opendir(folder.c_str());
    // A folder that cannot be opened gives the same empty list as an empty one.
    if (directory == nullptr) return names;
    while (const dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    closedir(directory);
    return names;
}

}  // namespace ovra::platform
