/*
 * Walks from a path up through its parents and refuses the first symbolic link found, apart from
 * two root-owned system links.
 */
#include "feed/LinkedPath.hpp"

#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "Core/AssistantError.hpp"

namespace ovra {
namespace {

bool isSystemLink(const std::string& path, const struct stat& status) {
    std::string_view expected;
    if (path == "/var")
        expected = "private/var";
    else if (path == "/tmp")
        expected = "private/tmp";
    else
        return false;
    if (status.st_uid != 0) return false;
    char target[64];
    ssize_t length = readlink(path.c_str(), target, sizeof target);
    // readlink adds no terminator, so the returned length bounds the text. A target cut off at 64
    // bytes cannot equal either short expected value.
    return length >= 0 && std::string_view(target, static_cast<size_t>(length)) == expected;
}

}  // namespace

void rejectLinkedPath(const std::string& path) {
    // Trailing slashes must go, because lstat on "link/" would follow the link.
    std::string current = path;
    while (current.size() > 1 && current.back() == '/') current.pop_back();
    while (!current.empty() && current != "/") {
        struct stat status {};
        if (lstat(current.c_str(), &status) == 0 && S_ISLNK(status.st_mode) && !isSystemLink(current, status))
            throw AssistantError("安装路径包含符号链接，已停止：" + current);
        auto slash = current.rfind('/');
        if (slash == std::string::npos) break;
        // "/a/b" leads to "/a" and then "/", which ends the loop; a relative "a/b" ends after "a".
        current = slash == 0 ? "/" : current.substr(0, slash);
    }
}

}  // namespace ovra
