/*
 * Decides whether a plug-in folder still holds exactly the files that were installed. verifyCopy
 * first settles what to compare with: the installed-file record or, failing that, the list
 * packagedFiles makes by unpacking a verified package that packageOfVersion found. compareFiles
 * sets that list against the folder's content and appends findings; verifyCopy then adds the links
 * and derives the state from the result.
 */
#include "health/VerifyCopy.hpp"

#include <filesystem>
#include <map>
#include <set>

#include <sys/stat.h>

#include "Core/AssistantError.hpp"
#include "Core/BuildSettings.hpp"
#include "Core/Digest.hpp"
#include "Core/Run.hpp"
#include "Core/Uuid.hpp"
#include "engine/InstalledFiles.hpp"
#include "feed/Package.hpp"
#include "platform/Folders.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

// A private folder in the temporary folder, removed with its content when the object goes.
class ScratchFolder {
  public:
    ScratchFolder() : path_(platform::temporaryFolder() + "/ovra-verify-" + newUUID()) {
        fs::create_directory(path_);
        fs::permissions(path_, fs::perms::owner_all);
    }
    // Uses the error_code overload because an exception leaving a destructor would end the
    // program; a folder that cannot be removed stays behind.
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// What the package installs, file by file with digests: its private copy, verified, unpacked and hashed.
std::vector<InstalledFile> packagedFiles(const ReleasePackage& package) {
    ScratchFolder scratch;
    const std::string copy = scratch.path() + "/package.ccx";
    // Everything below works on this copy, so the bytes verified are the bytes unpacked, even if
    // the file at package.package is replaced meanwhile.
    fs::copy_file(package.package, copy);
    verifyPackage(copy, package.release);
    inspectArchive(copy);
    const std::string unpacked = scratch.path() + "/unpacked";
    fs::create_directory(unpacked);
    if (run(std::string(build::unzipTool), {"-q", copy, "-d", unpacked}, 30, 65536).code != 0)
        throw AssistantError("安装包解压失败，无法校验");
    std::vector<InstalledFile> files = folderContent(unpacked).files;
    for (InstalledFile& file : files) file.sha256 = fileSHA256(unpacked + "/" + file.path);
    return files;
}

// Takes only the four kinds in the table, as at() throws for another; verifyCopy builds its other
// findings in place.
Finding finding(const std::string& kind, const std::string& path) {
    static const std::map<std::string, std::string> lead{{"missing", "缺少文件 "},
                                                         {"changed", "文件被改动 "},
                                                         {"extra", "多出文件 "},
                                                         {"link", "包含符号链接 "}};
    return {kind, path, lead.at(kind) + path, "repair"};
}

void compareFiles(const std::string& folder, const std::vector<InstalledFile>& expected,
                  const FolderContent& actual, const std::function<void(double)>& progress,
                  std::vector<Finding>& findings) {
    std::map<std::string, uint64_t> present;
    for (const InstalledFile& file : actual.files) present.emplace(file.path, file.size);
    const std::set<std::string> links(actual.links.begin(), actual.links.end());
    // Not const: an entry standing where a file is expected is erased as it is reported changed,
    // so the last loop does not report it again as extra. Matched files leave present for the same
    // reason.
    std::set<std::string> others(actual.others.begin(), actual.others.end());

    // Counts only files present at their expected size, as only those are hashed. With expected
    // sizes 100, 300 and 600 and the 300 missing, total is 700 and progress hears 100/700, then 1.
    // With a total of 0 progress is not called, which avoids a division by zero.
    uint64_t total = 0;
    for (const InstalledFile& file : expected)
        if (const auto found = present.find(file.path); found != present.end() && found->second == file.size)
            total += file.size;
    uint64_t done = 0;
    for (const InstalledFile& file : expected) {
        const auto found = present.find(file.path);
        if (found == present.end()) {
            // A link in a file's place is reported as the link.
            if (!links.contains(file.path))
                findings.push_back(finding(others.erase(file.path) ? "changed" : "missing", file.path));
            continue;
        }
        const bool same = found->second == file.size;
        if (!same || fileSHA256(folder + "/" + file.path) != file.sha256)
            findings.push_back(finding("changed", file.path));
        present.erase(found);
        if (same && progress && total > 0)
            progress(static_cast<double>(done += file.size) / static_cast<double>(total));
    }
    for (const auto& [path, size] : present) findings.push_back(finding("extra", path));
    for (const std::string& path : others) findings.push_back(finding("extra", path));
}

}  // namespace

std::optional<ReleasePackage> packageOfVersion(Engine& engine, const std::string& pluginID,
                                               const std::string& version) {
    // The shipped package is tried before the downloaded one. A standard exception from the first
    // only moves the loop on, so one bad package does not hide the other.
    const std::function<std::optional<ReleasePackage>()> sources[] = {
        [&] { return std::optional<ReleasePackage>(engine.bundled()); }, [&] { return engine.cached(); }};
    for (const auto& source : sources) {
        try {
            std::optional<ReleasePackage> package = source();
            if (package && package->release.version == version && package->release.pluginID == pluginID)
                return package;
        } catch (const std::exception&) {
            // A package that does not verify is no package to compare with.
        }
    }
    return std::nullopt;
}

CopyCheck verifyCopy(const PluginCopy& copy, const HealthPlaces& places,
                     const std::function<void(double fraction)>& progress) {
    struct stat status {};
    // lstat describes the entry itself, not what a link points to, so a linked plug-in folder is
    // caught before an engine is made or its files are read.
    if (::lstat(copy.folder.c_str(), &status) != 0)
        throw std::system_error(errno, std::generic_category(), copy.folder);
    if (S_ISLNK(status.st_mode))
        return {"differs", "", {{"link", "", "插件目录是符号链接，不会校验或修复它", "reveal"}}};

    std::unique_ptr<Engine> engine = places.engineFor(copy.branch);
    CopyCheck check;
    std::optional<std::vector<InstalledFile>> expected;
    if (std::optional<InstalledRecord> record = installedRecord(engine->cache(), copy.folder)) {
        expected = std::move(record->files);
        check.basis = "record";
    } else if (copy.version) {
        if (std::optional<ReleasePackage> package = packageOfVersion(*engine, copy.pluginID, *copy.version)) {
            expected = packagedFiles(*package);
            check.basis = "package";
        }
    }
    const FolderContent actual = folderContent(copy.folder);
    if (expected)
        compareFiles(copy.folder, *expected, actual, progress, check.findings);
    else
        check.findings.push_back(
            {"unverified", "", "没有安装记录，也没有同版本的已验证安装包，无法校验；修复后可校验", "repair"});
    for (const std::string& link : actual.links) check.findings.push_back(finding("link", link));
    // The missing list must be tested first: findings then holds at least the unverified entry, so
    // testing for emptiness alone would yield "differs".
    check.state = !expected ? "unverified" : check.findings.empty() ? "intact" : "differs";
    return check;
}

}  // namespace ovra
