#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "feed/Release.hpp"

namespace ovra {

// One regular file of a plug-in folder.
struct InstalledFile {
    std::string path;  // relative to the folder
    uint64_t size = 0;
    std::string sha256;  // empty until hashed

    friend bool operator==(const InstalledFile&, const InstalledFile&) = default;
};

// What a folder holds, walked without following links, each list sorted by path: its regular files (not
// hashed), its symbolic links, and whatever else is neither a file nor a folder.
struct FolderContent {
    std::vector<InstalledFile> files;
    std::vector<std::string> links;
    std::vector<std::string> others;
};

FolderContent folderContent(const std::string& folder);

// The installed files of one destination as the install that put them there recorded them.
struct InstalledRecord {
    std::string version;
    std::string packageDigest;
    std::vector<InstalledFile> files;
};

// The name that stands for `destination` in the branch's data folder (records, marks, backups).
std::string destinationKey(const std::string& destination);

// Records every file of the verified `staging` folder (size and SHA-256) with the release, as the record
// that `destination` will have once the swap has moved this very folder there. Atomic; throws.
void writeStagedRecord(const std::string& cache, const std::string& staging, const std::string& destination,
                       const Release& release);

// After a swap of `destination` ended in any way: the staged record becomes its record when the staged
// folder is what the destination holds and is dropped otherwise; a destination that is gone keeps no
// record unless a pending swap may bring it back. Throws file-system errors.
void settleInstalledRecord(const std::string& cache, const std::string& destination);

// The record that describes what `destination` holds now (a staged one whose swap has committed counts),
// nothing when there is none or it is unreadable. Writes nothing.
std::optional<InstalledRecord> installedRecord(const std::string& cache, const std::string& destination);

// The user's removal of the plug-in at `destination`: an unattended install leaves it alone until an
// install made by the user brings the plug-in back.
void markRemoved(const std::string& cache, const std::string& destination);
bool markedRemoved(const std::string& cache, const std::string& destination);
void clearRemovedMark(const std::string& cache, const std::string& destination);

}  // namespace ovra
