/*
 * Manages the backup folders in a branch's data folder together with backups.json, the index that
 * tells which destination each one copies and in what order they were made. The folders on disk
 * decide which backups exist; the index only adds knowledge about them. backupCopies joins the
 * two, sorts them and marks what stays, and pruneBackups deletes the rest. No lock is taken here;
 * installDirect prunes while it holds the installation lock.
 */
#include "engine/Backups.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include <sys/stat.h>

#include "Core/Files.hpp"
#include "Core/JsonValues.hpp"
#include "engine/InstalledFiles.hpp"
#include "feed/LinkedPath.hpp"
#include "platform/Folders.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view backupPrefix = "backup-";
constexpr size_t indexLimit = 4 * 1024 * 1024;

std::string indexPath(const std::string& cache) {
    return cache + "/backups.json";
}

// backup name → {"destination": key, "order": n}; an unreadable index counts as empty, so its backups are
// pruned as copies of an unknown destination rather than never.
Json readIndex(const std::string& cache) {
    try {
        rejectLinkedPath(indexPath(cache));
        Json index = parseJson(readFileContents(indexPath(cache), indexLimit));
        if (index.is_object()) return index;
    } catch (const std::exception&) {
    }
    return Json::object();
}

struct Found {
    BackupCopy copy;
    bool indexed = false;
    double order = 0;  // the index's order, or the folder's change time for copies it does not know
};

// lstat keeps a symbolic link with a backup's name out of the list, since only real folders count.
std::vector<Found> foundBackups(const std::string& cache, const Json& index) {
    std::vector<Found> found;
    for (const std::string& name : platform::folderEntries(cache)) {
        struct stat status {};
        if (!name.starts_with(backupPrefix) || ::lstat((cache + "/" + name).c_str(), &status) != 0 ||
            !S_ISDIR(status.st_mode))
            continue;
        const auto entry = index.find(name);
        if (entry != index.end() && entry->is_object())
            found.push_back({{name, text(*entry, "destination"), false}, true, number(*entry, "order")});
        else
            found.push_back({{name, "", false},
                             false,
                             static_cast<double>(status.st_mtim.tv_sec) + status.st_mtim.tv_nsec / 1e9});
    }
    return found;
}

// Gives an empty name when there is no readable record. That matches no backup, because their
// names all start with the prefix.
std::string backupOfPendingSwap(const std::string& cache) {
    try {
        return text(parseJson(readFileContents(cache + "/replacement.json", 65536)), "backup");
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace

void noteBackup(const std::string& cache, const std::string& name, const std::string& destination) {
    Json index = readIndex(cache);
    double newest = 0;
    for (auto entry = index.begin(); entry != index.end();) {
        // Entries whose folder can no longer be examined are dropped here, which keeps the index
        // from growing without end.
        struct stat status {};
        if (::lstat((cache + "/" + entry.key()).c_str(), &status) != 0) {
            entry = index.erase(entry);
            continue;
        }
        newest = std::max(newest, number(*entry, "order"));
        ++entry;
    }
    // The order is one more than the highest among the entries left: with 2 and 5 the new one gets
    // 6, and in an empty index it gets 1. The entry is added after the loop, so the clean-up above
    // cannot drop it.
    index[name] = {{"destination", destinationKey(destination)}, {"order", newest + 1}};
    writeFileAtomically(indexPath(cache), index.dump(), 0600);
}

std::vector<BackupCopy> backupCopies(const std::string& cache) {
    std::vector<Found> found = foundBackups(cache, readIndex(cache));
    // Copies the index knows are newer than any it does not: it came with them.
    std::sort(found.begin(), found.end(), [](const Found& left, const Found& right) {
        if (left.copy.destinationKey != right.copy.destinationKey)
            return left.copy.destinationKey < right.copy.destinationKey;
        // This must be settled before the orders are compared, because one kind is a small counter
        // and the other a time in seconds.
        if (left.indexed != right.indexed) return left.indexed;
        return left.order > right.order;
    });
    const std::string pending = backupOfPendingSwap(cache);
    std::map<std::string, size_t> seen;
    std::vector<BackupCopy> copies;
    for (Found& backup : found) {
        // The old count is compared, so the copies numbered 0, 1 and 2 of a destination stay and
        // the fourth goes. Copies of unknown destination share the empty key and so share one
        // allowance of three. The backup of a pending swap stays whatever its place.
        backup.copy.kept = seen[backup.copy.destinationKey]++ < keptBackups || backup.copy.name == pending;
        copies.push_back(std::move(backup.copy));
    }
    return copies;
}

void pruneBackups(const std::string& cache) {
    Json index = readIndex(cache);
    size_t removed = 0;
    for (const BackupCopy& backup : backupCopies(cache)) {
        if (backup.kept) continue;
        std::error_code failed;
        fs::remove_all(cache + "/" + backup.name, failed);
        // The entry goes only once its folder is gone, so a copy that could not be removed keeps
        // its destination and order for the next attempt.
        if (!failed) removed += index.erase(backup.name);
    }
    if (removed == 0) return;
    // A failed write leaves entries without folders, which the next noteBackup drops.
    try {
        writeFileAtomically(indexPath(cache), index.dump(), 0600);
    } catch (const std::exception&) {
    }
}

}  // namespace ovra
