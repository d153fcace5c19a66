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
#include "feed/LinkedPath.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view previousPrefix = "~Ovra-previous-";

std::string recordPath(const std::string& cache) {
    return cache + "/replacement.json";
}

// JSON text holds UTF-8 only (the writer refuses anything else): a destination of other bytes is recorded
// as "destinationHex" instead of "destination", so every path is kept exactly and older records still read.
std::string recordText(const std::string& destination, const std::string& previousName) {
    try {
        return Json{{"destination", destination}, {"previous", previousName}}.dump();
    } catch (const Json::type_error&) {
    }
    return Json{{"destinationHex", hexText(destination)}, {"previous", previousName}}.dump();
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

    if (existed) {
        const std::string backup = cache + "/backup-" + newUUID();
        try {
            fs::copy(destination, backup, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        } catch (...) {
            // A partial copy is no backup, and nothing would ever remove it.
            std::error_code ignored;
            fs::remove_all(backup, ignored);
            throw;
        }
        step("backup");
    }
    writeFileAtomically(recordPath(cache), recordText(destination, previousName), 0600);
    syncFolder(cache);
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
    if (!exists(record)) return;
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
}

}  // namespace ovra
