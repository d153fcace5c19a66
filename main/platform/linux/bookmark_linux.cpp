#include "platform/Bookmark.hpp"

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

namespace ovra::platform {
namespace {

// Alias files of this platform: the marker line, then a JSON record of the target's path and its identity
// (device and file number) when the bookmark was made. JSON text holds UTF-8 only (the writer refuses
// anything else), so a path of other bytes is kept as "pathHex" instead of "path": every path comes back
// exactly, and bookmarks written before still read.
constexpr std::string_view marker = "ovra-bookmark 1\n";
constexpr std::string_view hexDigits = "0123456789abcdef";

std::string hexBytes(std::string_view bytes) {
    std::string hex;
    for (unsigned char byte : bytes) {
        hex += hexDigits[byte >> 4];
        hex += hexDigits[byte & 15];
    }
    return hex;
}

std::optional<std::string> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (size_t at = 0; at < hex.size(); at += 2) {
        const auto high = hexDigits.find(hex[at]);
        const auto low = hexDigits.find(hex[at + 1]);
        if (high == std::string_view::npos || low == std::string_view::npos) return std::nullopt;
        bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
}

std::optional<std::string> recordedPath(const nlohmann::json& record) {
    if (!record.is_object()) return std::nullopt;
    if (auto hex = record.find("pathHex"); hex != record.end())
        return hex->is_string() ? fromHex(hex->get<std::string>()) : std::nullopt;
    auto path = record.find("path");
    return path != record.end() && path->is_string() ? std::optional(path->get<std::string>()) : std::nullopt;
}

}  // namespace

std::string makeBookmark(const std::string& target) {
    struct stat status {};
    if (::stat(target.c_str(), &status) != 0) throw std::system_error(errno, std::generic_category(), target);
    nlohmann::json record{{"path", target},
                          {"device", static_cast<unsigned long long>(status.st_dev)},
                          {"inode", static_cast<unsigned long long>(status.st_ino)}};
    try {
        return std::string(marker) + record.dump() + "\n";
    } catch (const nlohmann::json::type_error&) {
    }
    record.erase("path");
    record["pathHex"] = hexBytes(target);
    return std::string(marker) + record.dump() + "\n";
}

std::string resolveBookmark(std::string_view bytes) {
    if (!bytes.starts_with(marker)) throw std::runtime_error("not bookmark data");
    const std::optional<std::string> path =
        recordedPath(nlohmann::json::parse(bytes.substr(marker.size()), nullptr, false));
    if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos)
        throw std::runtime_error("bookmark data without a target");
    struct stat status {};
    if (::stat(path->c_str(), &status) != 0) throw std::runtime_error("the bookmark's target is gone");
    return *path;
}

}  // namespace ovra::platform
