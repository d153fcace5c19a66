#include "platform/Bookmark.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

namespace ovra::platform {
namespace {

// Alias files of this platform: the marker line, then a JSON record of the target's path and its identity
// (device and file number) when the bookmark was made.
constexpr std::string_view marker = "ovra-bookmark 1\n";

}  // namespace

std::string makeBookmark(const std::string& target) {
    struct stat status {};
    if (::stat(target.c_str(), &status) != 0) throw std::system_error(errno, std::generic_category(), target);
    const nlohmann::json record{{"path", target},
                                {"device", static_cast<unsigned long long>(status.st_dev)},
                                {"inode", static_cast<unsigned long long>(status.st_ino)}};
    return std::string(marker) + record.dump() + "\n";
}

std::string resolveBookmark(std::string_view bytes) {
    if (!bytes.starts_with(marker)) throw std::runtime_error("not bookmark data");
    const nlohmann::json record = nlohmann::json::parse(bytes.substr(marker.size()), nullptr, false);
    const auto path = record.is_object() ? record.find("path") : record.end();
    if (path == record.end() || !path->is_string() || path->get<std::string>().empty() ||
        path->get<std::string>().front() != '/')
        throw std::runtime_error("bookmark data without a target");
    struct stat status {};
    if (::stat(path->get<std::string>().c_str(), &status) != 0)
        throw std::runtime_error("the bookmark's target is gone");
    return path->get<std::string>();
}

}  // namespace ovra::platform
