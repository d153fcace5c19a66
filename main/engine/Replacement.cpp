#include "engine/Replacement.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "Core/AssistantError.hpp"
#include "Core/Files.hpp"
#include "Core/JsonValues.hpp"
#include "Core/Text.hpp"
#include "Core/Uuid.hpp"
#include "engine/Backups.hpp"
#include "engine/InstalledFiles.hpp"
#include "feed/LinkedPath.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

std::string recordPath(const std::string& cache) {
    return cache + "/replacement.json";
}

// JSON text holds UTF-8 only (the writer refuses anything else): a destination of other bytes is recorded
// as "destinationHex" instead of "destination", so every path is kept exactly and older records still read.
// The backup made for the swap is named too, so that pruning keeps it while the swap is pending.
std::string recordText(const std::string& destination, const std::string& previousName,
                       const std::string& backupName) {
    Json record{{"destination", destination}, {"previous", previousName}};
    if (!backupName.empty()) record["backup"] = backupName;
    try {
        return record.dump();
    } catch (const Json::type_error&) {
    }
    record.erase("destination");
    record["destinationHex"] = hexText(destination);
    return record.dump();
}

bool namesDestination(const Json& record, const std::string& destination) {
    const bool inText = record.contains("destination");
    if (inText == record.contains("destinationHex")) return false;
    return inText ? text(record, "destination") == destination
                  : text(record, "destinationHex") == hexText(destination);
}

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

void moveFolder(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), from);
    syncFolder(parentFolder(to));
}

void removeRecord(const std::string& cache) {
    fs::remove(recordPath(cache));
    syncFolder(cache);
}

// A whole copy of `destination` in cache/"backup-"UUID, remembered as that destination's newest; its name.
std::string makeBackup(const std::string& destination, const std::string& cache) {
    const std::string name = "backup-" + newUUID();
    const std::string backup = cache + "/" + name;
    try {
        fs::copy(destination, backup, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    } catch (...) {
        // A partial copy is no backup, and nothing would ever remove it.
        std::error_code ignored;
        fs::remove_all(backup, ignored);
        throw;
    }
    noteBackup(cache, name, destination);
    return name;
}

void writeRecord(const std::string& cache, const std::string& destination, const std::string& previousName,
                 const std::string& backupName) {
    writeFileAtomically(recordPath(cache), recordText(destination, previousName, backupName), 0600);
    syncFolder(cache);
}

// Moves the old plug-in back after a refused commit; the caller throws the original error afterwards.
void restorePrevious(bool existed, const std::string& previous, const std::string& destination,
                     const std::string& cache) {
    if (existed) moveFolder(previous, destination);
    std::error_code ignored;
    fs::remove(recordPath(cache), ignored);
}

}  // namespace

void replaceManagedPlugin(const std::string& stage, const std::string& destination, const std::string& cache,
                          const std::function<void()>& beforeCommit,
                          const std::function<void(std::string_view step)>& reached) {
    auto step = [&](std::string_view name) {
        if (reached) reached(name);
    };
    const std::string previousName = std::string(previousPrefix) + newUUID();
    const std::string previous = parentFolder(destination) + "/" + previousName;
    const bool existed = exists(destination);

    std::string backupName;
    if (existed) {
        backupName = makeBackup(destination, cache);
        step("backup");
    }
    writeRecord(cache, destination, previousName, backupName);
    step("record");
    if (existed) {
        moveFolder(destination, previous);
        step("aside");
    }
    try {
        if (beforeCommit) beforeCommit();
        moveFolder(stage, destination);
    } catch (...) {
        restorePrevious(existed, previous, destination, cache);
        throw;
    }
    step("commit");
    if (existed) {
        fs::remove_all(previous);
        step("cleanup");
    }
    removeRecord(cache);
    step("done");
}

void recoverReplacement(const std::string& destination, const std::string& cache) {
    const std::string record = recordPath(cache);
    if (!exists(record)) {
        settleInstalledRecord(cache, destination);
        return;
    }
    rejectLinkedPath(record);
    const Json parsed = parseJson(readFileContents(record, 65536));
    bool wellFormed = parsed.is_object();
    for (const auto& [key, value] : object(parsed).items()) wellFormed = wellFormed && value.is_string();
    const std::string previousName = text(parsed, "previous");
    wellFormed = wellFormed && namesDestination(parsed, destination) &&
                 previousName.starts_with(previousPrefix) &&
                 matching(previousName.substr(previousPrefix.size()),
                          "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$");
    if (!wellFormed) throw AssistantError("安装恢复记录异常，已保留文件供检查");

    const std::string previous = parentFolder(destination) + "/" + previousName;
    rejectLinkedPath(previous);
    rejectLinkedPath(destination);
    const bool destinationExists = exists(destination);
    const bool previousExists = exists(previous);
    if (!destinationExists && previousExists) moveFolder(previous, destination);
    if (destinationExists && previousExists) fs::remove_all(previous);
    removeRecord(cache);
    settleInstalledRecord(cache, destination);
}

void removeManagedPlugin(const std::string& destination, const std::string& cache,
                         const std::string& manifest, const std::function<void()>& beforeCommit,
                         const std::function<void(std::string_view step)>& reached) {
    auto step = [&](std::string_view name) {
        if (reached) reached(name);
    };
    const std::string previousName = std::string(previousPrefix) + newUUID();
    const std::string previous = parentFolder(destination) + "/" + previousName;
    const std::string removed = parentFolder(destination) + "/" + std::string(removedPrefix) + newUUID();

    const std::string backupName = makeBackup(destination, cache);
    step("backup");
    writeRecord(cache, destination, previousName, backupName);
    step("record");
    moveFolder(destination, previous);
    step("aside");
    // With the plug-in under a name no record holds, recovery has nothing to put back: this is the commit.
    try {
        if (beforeCommit) beforeCommit();
        moveFolder(previous, removed);
    } catch (...) {
        restorePrevious(true, previous, destination, cache);
        throw;
    }
    step("commit");
    // Without its manifest what is left of the folder never loads, however much of it a crash leaves.
    fs::remove(removed + "/" + manifest);
    fs::remove_all(removed);
    step("cleanup");
    removeRecord(cache);
    step("done");
}

}  // namespace ovra
