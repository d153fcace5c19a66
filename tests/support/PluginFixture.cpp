/*
 * Builds the plug-in packages, branch resources and host application bundles that the installation
 * tests work on, and inspects the folders left behind. A package starts as a temporary source tree
 * with the branch's manifest and numbered files, is zipped, and is then described in a release
 * record. writeBranchResources combines that package with its configuration and signed feed. The
 * numbered files carry the version as their content, which is what wholePluginVersion later
 * compares.
 */
#include "tests/support/PluginFixture.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "feed/Package.hpp"
#include "platform/Folders.hpp"
#include "tests/support/Bundles.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/TestPublisher.hpp"
#include "tools/Publisher.hpp"

namespace ovra::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Its host must stay equal to allowedHost in branchConfiguration, as the feed and package
// addresses are built from it.
const std::string origin = "https://updates.ovra.test";

// The host range includes 19.0 and excludes 24.4, where the other branch's default minimum of
// 24.4.0 begins, so the two do not overlap.
std::string cepManifest(const std::string& version) {
    return "<?xml version=\"1.0\"?><ExtensionManifest ExtensionBundleVersion=\"" + version +
           "\" ExtensionBundleId=\"local.ovra.compat\"><ExtensionList><Extension Id=\"" + compatID +
           "\" Version=\"" + version +
           "\"/></ExtensionList><ExecutionEnvironment><HostList><Host Name=\"PHXS\" "
           "Version=\"[19.0,24.4)\"/></HostList></ExecutionEnvironment></ExtensionManifest>";
}

}  // namespace

std::string pluginIDOf(const std::string& branch) {
    // Any name other than "compatibility" gets the modern ID, so a misspelt branch is not
    // reported.
    return branch == "compatibility" ? compatID : "local.ovra.generator.uxp";
}

std::string branchConfiguration(const std::string& branch) {
    return Json{{"platform", "macos"},
                {"pluginID", pluginIDOf(branch)},
                {"publicKey", testPublicKey()},
                {"feedURL", origin + "/plugin-updates/macos/" + branch + "/stable.json"},
                {"allowedHost", "updates.ovra.test"},
                {"helperVersion", "2.3.3"}}
        .dump();
}

Release buildPluginPackage(const std::string& branch, const std::string& version, const fs::path& archive,
                           const PluginContent& content) {
    const bool compatibility = branch == "compatibility";
    Release release = testRelease();
    release.pluginID = pluginIDOf(branch);
    release.version = version;
    // A minimum set in content wins over the branch default; for the modern branch the same value
    // also goes into manifest.json, so record and manifest agree.
    release.minPhotoshop = !content.minPhotoshop.empty() ? content.minPhotoshop
                           : compatibility               ? "19.0.0"
                                                         : "24.4.0";
    release.url = origin + "/plugin-updates/macos/" + branch + "/" + version + "/plugin.ccx";

    TemporaryFolder source;
    if (compatibility) {
        writeFile(source.path() / "CSXS/manifest.xml", cepManifest(version));
        if (content.cepSignature) writeFile(source.path() / "META-INF/signatures.xml", "<signatures/>");
    } else {
        writeFile(source.path() / "manifest.json",
                  Json{{"id", release.pluginID},
                       {"version", version},
                       {"host", {{"app", "PS"}, {"minVersion", release.minPhotoshop}}}}
                      .dump());
    }
    // Spreads the files over up to four folders: with 6 files, part0 holds numbers 0 and 4, part1
    // holds 1 and 5, and part2 and part3 hold one each. Each file contains the version followed by
    // the tag, such as "2.0.0" plus "b" giving "2.0.0b".
    for (int index = 0; index < content.files; ++index)
        writeFile(source.path() / "files" / ("part" + std::to_string(index % 4)) /
                      ("file" + std::string(content.namePadding, 'n') + std::to_string(index)),
                  version + content.tag);
    fs::create_directories(archive.parent_path());
    // Removes the archive of an earlier call, so buildPackage starts with nothing at that path.
    fs::remove(archive);
    publisher::buildPackage(source.path().string(), archive.string());
    return publisher::describePackage(archive.string(), release);
}

Release writeBranchResources(const fs::path& resources, const std::string& branch, const std::string& version,
                             const PluginContent& content) {
    writeFile(resources / "config.json", branchConfiguration(branch));
    // The package has to be built before the feed is signed, because the signed record is the one
    // describing this very archive.
    Release release = buildPluginPackage(branch, version, resources / "plugin.ccx", content);
    writeFile(resources / "bundled-release.json", signedFeed(release));
    return release;
}

fs::path makePhotoshop(const fs::path& bundle, const std::string& version,
                       const std::vector<std::string>& architectures) {
    BundleSpec spec;
    spec.shortVersion = version;
    spec.executable = "Photoshop";
    if (architectures.empty())
        spec.executableSource = "/bin/sleep";
    else
        spec.executableBytes = machOExecutable(architectures);
    return makeBundle(bundle, spec);
}

// Collects the distinct contents and the number of files under "files". Two files saying "1.0.0"
// and one saying "2.0.0" give "mixed", and so do two matching files where content.files is 3. The
// content passed in must therefore have the file count used for building, and the result includes
// its tag. With a count of 0, an existing folder is "mixed" as well.
std::string wholePluginVersion(const fs::path& folder, const PluginContent& content) {
    if (!fs::exists(folder)) return "";
    std::set<std::string> versions;
    int count = 0;
    if (fs::exists(folder / "files"))
        for (const auto& entry : fs::recursive_directory_iterator(folder / "files")) {
            if (!entry.is_regular_file()) continue;
            versions.insert(readFile(entry.path()));
            ++count;
        }
    return versions.size() == 1 && count == content.files ? *versions.begin() : "mixed";
}

std::vector<std::string> entriesStartingWith(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> found;
    // Matches keep the order in which folderEntries lists them, and an empty prefix matches each
    // name.
    for (const auto& name : platform::folderEntries(folder.string()))
        if (name.starts_with(prefix)) found.push_back(name);
    return found;
}

}  // namespace ovra::test
