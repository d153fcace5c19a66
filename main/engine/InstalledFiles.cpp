/*
 * Keeps, per destination, a record of the files an install put there and a mark for a plug-in the
 * user removed, all as JSON files under the cache folder. A record is tied to its folder by device
 * and inode, which a rename within one volume preserves: writeStagedRecord notes the staging
 * folder's identity before the swap, settleInstalledRecord afterwards promotes or drops that
 * record by comparing it with the destination, and installedRecord makes the same comparison when
 * reading. The disk is the only shared state, so the calls also work across a restart.
 */
#include "engine/InstalledFiles.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Core/Digest.hpp"
#include "Core/Files.hpp"
#include "Core/JsonValues.hpp"
#include "Core/Text.hpp"
#include "feed/LinkedPath.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

// 3,000 files of long names stay far below this.
constexpr size_t recordLimit = 16 * 1024 * 1024;

// Which folder a path names, however it was moved: a rename keeps both.
struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

// Only ENOENT means absent. Other errors throw, because settleInstalledRecord deletes the record
// of an absent destination and must not do so over a failed query.
std::optional<Identity> identityOf(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), path);
    }
    return Identity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::string recordsFolder(const std::string& cache) {
    return cache + "/installed-files";
}
std::string recordPath(const std::string& cache, const std::string& destination) {
    return recordsFolder(cache) + "/" + destinationKey(destination) + ".json";
}
std::string stagedPath(const std::string& cache, const std::string& destination) {
    return recordsFolder(cache) + "/" + destinationKey(destination) + ".staged.json";
}
// The mark has its own file beside the records, so settling or dropping a record leaves it alone.
std::string markPath(const std::string& cache, const std::string& destination) {
    return recordsFolder(cache) + "/" + destinationKey(destination) + ".removed.json";
}

// The destination as readers of the file see it; JSON holds UTF-8 only, so other bytes go in hexadecimal.
Json destinationMember(const std::string& destination) {
    // The constructor accepts any bytes; it is dump() that throws on invalid UTF-8, so the text is
    // dumped once here as a test and discarded.
    try {
        Json member{{"destination", destination}};
        static_cast<void>(member.dump());
        return member;
    } catch (const Json::type_error&) {
        return Json{{"destinationHex", hexText(destination)}};
    }
}

void makeRecordsFolder(const std::string& cache) {
    const std::string folder = recordsFolder(cache);
    rejectLinkedPath(folder);
    // An existing folder is fine and keeps its mode. mkdir makes one level only, so the cache
    // folder itself must already exist.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), folder);
}

std::optional<Json> readRecord(const std::string& path) {
    if (!exists(path)) return std::nullopt;
    // This call stands outside the try, so what it throws reaches the caller, whereas unreadable
    // or malformed content below just counts as no record.
    rejectLinkedPath(path);
    try {
        Json record = parseJson(readFileContents(path, recordLimit));
        if (record.is_object()) return record;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<Identity> recordedIdentity(const Json& record) {
    const Json folder = object(record).value("folder", Json::object());
    if (!folder.is_object()) return std::nullopt;
    const auto device = folder.find("device");
    const auto inode = folder.find("inode");
    // Parsed JSON integers are unsigned when not negative, so -1, 1.5 or "7" gives no identity
    // instead of a converted one.
    if (device == folder.end() || inode == folder.end() || !device->is_number_unsigned() ||
        !inode->is_number_unsigned())
        return std::nullopt;
    return Identity{device->get<uint64_t>(), inode->get<uint64_t>()};
}

// Nothing unless every member has its type: a damaged record is no record.
std::optional<InstalledRecord> decodedRecord(const Json& record) {
    // at() throws on a missing member and get() on a wrong type, so a single bad file entry
    // discards the whole record, not just that entry.
    try {
        InstalledRecord decoded{
            record.at("version").get<std::string>(), record.at("packageDigest").get<std::string>(), {}};
        for (const Json& file : record.at("files"))
            decoded.files.push_back({file.at("path").get<std::string>(), file.at("size").get<uint64_t>(),
                                     file.at("sha256").get<std::string>()});
        return decoded;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// One status query per entry, relative to the open folder (the cost of du's walk); folders are entered
// without following links. `descriptor` is the folder's and is closed here.
void walk(int descriptor, const std::string& root, const std::string& prefix, FolderContent& content) {
    // After success the stream owns the descriptor and closedir releases it. After failure the
    // pointer is null and its deleter does not run, hence the close by hand below.
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::fdopendir(descriptor), ::closedir);
    if (!folder) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(descriptor);
        throw std::system_error(error, std::generic_category(), root + "/" + prefix);
    }
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = prefix + std::string(name);
        struct stat status {};
        if (::fstatat(::dirfd(folder.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            throw std::system_error(errno, std::generic_category(), root + "/" + path);
        if (S_ISDIR(status.st_mode)) {
            // O_NOFOLLOW makes the open fail if the folder was replaced by a link after its status
            // was read. Each nesting level keeps one descriptor open.
            const int inner = ::openat(::dirfd(folder.get()), entry->d_name,
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0) throw std::system_error(errno, std::generic_category(), root + "/" + path);
            // The prefix grows with the depth: in "js/", the file "main.js" is listed as
            // "js/main.js".
            walk(inner, root, path + "/", content);
        } else if (S_ISLNK(status.st_mode)) {
            content.links.push_back(std::move(path));
        } else if (S_ISREG(status.st_mode)) {
            content.files.push_back({std::move(path), static_cast<uint64_t>(status.st_size), {}});
        } else {
            content.others.push_back(std::move(path));
        }
        // The calls in the loop body may leave errno set even when they succeed, which would look
        // like a readdir error at the end.
        errno = 0;
    }
    if (errno != 0) throw std::system_error(errno, std::generic_category(), root + "/" + prefix);
}

}  // namespace

FolderContent folderContent(const std::string& folder) {
    FolderContent content;
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) throw std::system_error(errno, std::generic_category(), folder);
    walk(descriptor, folder, "", content);
    // readdir promises no order; sorting lets equal folders give equal lists.
    std::sort(content.files.begin(), content.files.end(),
              [](const InstalledFile& left, const InstalledFile& right) { return left.path < right.path; });
    std::sort(content.links.begin(), content.links.end());
    std::sort(content.others.begin(), content.others.end());
    return content;
}

// A hash turns any path into a fixed-length file name without slashes. The exact bytes count, so
// the same path with a trailing slash gets another key.
std::string destinationKey(const std::string& destination) {
    return sha256Hex(destination);
}

// Must run before the swap, while the files are still under `staging`. Links and other entries are
// not recorded.
void writeStagedRecord(const std::string& cache, const std::string& staging, const std::string& destination,
                       const Release& release) {
    Json files = Json::array();
    for (const InstalledFile& file : folderContent(staging).files)
        files.push_back(
            {{"path", file.path}, {"size", file.size}, {"sha256", fileSHA256(staging + "/" + file.path)}});
    const Identity folder = identityOf(staging).value();
    Json record = destinationMember(destination);
    record["version"] = release.version;
    record["packageDigest"] = release.sha256;
    record["folder"] = {{"device", folder.device}, {"inode", folder.inode}};
    record["files"] = std::move(files);
    makeRecordsFolder(cache);
    writeFileAtomically(stagedPath(cache, destination), record.dump(), 0600);
}

// With 42 as the staged inode on the same device, a destination that is now 42 means the swap
// committed and the staged record replaces the old one; a destination still at 17 means it did
// not, and the staged record goes.
void settleInstalledRecord(const std::string& cache, const std::string& destination) {
    const std::optional<Identity> present = identityOf(destination);
    const std::string staged = stagedPath(cache, destination);
    // The test of `present` is needed: two empty optionals compare equal, so a record without an
    // identity would otherwise match a missing destination.
    if (const std::optional<Json> record = readRecord(staged);
        record && present && recordedIdentity(*record) == present)
        fs::rename(staged, recordPath(cache, destination));
    else
        fs::remove(staged);
    // While a swap is pending the old plug-in may be aside, and recovery brings it back with its record.
    if (!present && !exists(cache + "/replacement.json")) fs::remove(recordPath(cache, destination));
}

std::optional<InstalledRecord> installedRecord(const std::string& cache, const std::string& destination) {
    const std::optional<Identity> present = identityOf(destination);
    if (!present) return std::nullopt;
    // The staged record comes first because a crash after the commit but before settling leaves
    // the true description there. The first identity match decides, even if it then fails to
    // decode.
    for (const std::string& path : {stagedPath(cache, destination), recordPath(cache, destination)})
        if (std::optional<Json> record = readRecord(path); record && recordedIdentity(*record) == present)
            return decodedRecord(*record);
    return std::nullopt;
}

void markRemoved(const std::string& cache, const std::string& destination) {
    makeRecordsFolder(cache);
    writeFileAtomically(markPath(cache, destination), destinationMember(destination).dump(), 0600);
}

bool markedRemoved(const std::string& cache, const std::string& destination) {
    // The file's presence alone is the mark; its content is never read here.
    return exists(markPath(cache, destination));
}

void clearRemovedMark(const std::string& cache, const std::string& destination) {
    // Removing an absent mark is not an error, so this can be called without checking first.
    fs::remove(markPath(cache, destination));
}

}  // namespace ovra
