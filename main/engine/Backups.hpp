#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ovra {

// How many of the newest backups of one destination stay.
inline constexpr size_t keptBackups = 3;

// A whole copy of a plug-in folder made before a swap or a removal: "backup-"UUID in the branch's data
// folder.
struct BackupCopy {
    std::string name;
    std::string
        destinationKey;  // `destinationKey` of the folder copied; empty for copies made before this was kept
    bool kept = false;   // among the newest of its destination, or named by the pending recovery record
};

// Remembers that the backup `name` in `cache` is a copy of `destination` and the newest one. Throws.
void noteBackup(const std::string& cache, const std::string& name, const std::string& destination);

// Every backup in `cache`, grouped by destination, newest first within each.
std::vector<BackupCopy> backupCopies(const std::string& cache);

// Removes the backups that are not kept, as far as it can: a backup that stays only costs room.
void pruneBackups(const std::string& cache);

}  // namespace ovra
