/*
 * Alters plug-in copies on disk and checks the state, basis and findings that `verifyCopy` gives
 * for them. How a copy got there decides the basis: an install leaves a record, a 1.0.0 put there
 * by hand is compared with its package, and a 0.9.0 has neither. The usual path is a fresh
 * inventory, the managed copy of the branch in it, then the check. `kindsOf` reduces the result to
 * sorted pairs, so expected lists have to be written in that order.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/InstallFolder.hpp"
#include "health/CardFindings.hpp"
#include "health/Inventory.hpp"
#include "health/VerifyCopy.hpp"
#include "tests/health/HealthFixture.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

class VerifyFixture : public test::HealthFixture {
  protected:
    // The copy of `branch` that the assistant manages, as the inventory finds it.
    PluginCopy managedCopy(const std::string& branch) {
        // Binding the loop to a member of the temporary inventory keeps the whole inventory alive
        // until the loop ends. The copy is returned by value because nothing of the inventory
        // remains after that.
        for (const HostCopies& host : inventory(photoshops(), places).photoshops)
            for (const PluginCopy& copy : host.copies)
                if (copy.managed && copy.branch == branch) return copy;
        throw std::runtime_error("no copy of " + branch);
    }
    // Takes a new inventory on each call, so a test can change files and verify again.
    CopyCheck verify(const std::string& branch) { return verifyCopy(managedCopy(branch), places); }
};

using Kinds = std::vector<std::pair<std::string, std::string>>;  // (kind, path) of each finding

// Sorting by kind and then path makes the comparison independent of the order in which files were
// visited. Messages and actions are left out of it.
Kinds kindsOf(const CopyCheck& check) {
    Kinds kinds;
    for (const Finding& finding : check.findings) kinds.emplace_back(finding.kind, finding.path);
    std::sort(kinds.begin(), kinds.end());
    return kinds;
}

class VerifyAfterInstall : public VerifyFixture, public testing::WithParamInterface<std::string> {};

TEST_P(VerifyAfterInstall, AFreshCopyIsIntact) {
    const std::string branch = GetParam();
    install(branch, "2.0.0");
    const CopyCheck check = verify(branch);
    EXPECT_EQ(check.state, "intact");
    EXPECT_EQ(check.basis, "record");
    EXPECT_TRUE(check.findings.empty());
}

INSTANTIATE_TEST_SUITE_P(Branches, VerifyAfterInstall, testing::Values("modern", "compatibility"));

struct Tampering {
    const char* name;
    std::function<void(const fs::path& copy)> change;
    // Must be in the order `kindsOf` produces, for example changed, extra, missing, whatever order
    // `change` works in.
    Kinds findings;
};

void PrintTo(const Tampering& tampering, std::ostream* stream) {
    *stream << tampering.name;
}

// Each change against a copy with its install's record, and against one put there by hand whose version's
// package is the shipped one.
class Tampered : public VerifyFixture,
                 public testing::WithParamInterface<std::tuple<std::string, Tampering>> {};

TEST_P(Tampered, IsFoundFileByFile) {
    const auto& [basis, tampering] = GetParam();
    if (basis == "record")
        installShipped("modern");
    else
        installOld("modern", "1.0.0");
    // Runs after the copy is in place and before the inventory that `verify` takes, so the check
    // sees the altered files.
    tampering.change(destination("modern"));

    const CopyCheck check = verify("modern");
    EXPECT_EQ(check.state, "differs");
    // Confirms that the copy was compared with the intended source; both sources must lead to the
    // same findings.
    EXPECT_EQ(check.basis, basis);
    EXPECT_EQ(kindsOf(check), tampering.findings);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, Tampered,
    testing::Combine(
        testing::Values("record", "package"),
        testing::Values(
            Tampering{"SameSizeOtherBytes",
                      [](const fs::path& copy) { test::writeFile(copy / "files/part0/file0", "9.9.9"); },
                      {{"changed", "files/part0/file0"}}},
            Tampering{"Removed",
                      [](const fs::path& copy) { fs::remove(copy / "files/part1/file1"); },
                      {{"missing", "files/part1/file1"}}},
            Tampering{"Added",
                      [](const fs::path& copy) { test::writeFile(copy / "files/part3/added", "x"); },
                      {{"extra", "files/part3/added"}}},
            Tampering{
                "LinkPlanted",
                [](const fs::path& copy) { fs::create_symlink("/etc/passwd", copy / "files/part2/link"); },
                {{"link", "files/part2/link"}}},
            Tampering{"LinkInAFilesPlace",
                      [](const fs::path& copy) {
                          // The file has to go first, since creating a link on an existing path
                          // fails. One finding is expected for the spot: the link, without a
                          // missing file beside it and without anything from inside `/etc`.
                          fs::remove(copy / "files/part2/file2");
                          fs::create_directory_symlink("/etc", copy / "files/part2/file2");
                      },
                      {{"link", "files/part2/file2"}}},
            Tampering{"ThreeAtOnce",
                      [](const fs::path& copy) {
                          test::writeFile(copy / "files/part0/file0", "1.0.0 and more");
                          fs::remove(copy / "files/part1/file1");
                          // An empty file is still an extra one.
                          test::writeFile(copy / "files/added", "");
                      },
                      {{"changed", "files/part0/file0"},
                       {"extra", "files/added"},
                       {"missing", "files/part1/file1"}}})),
    [](const auto& tested) { return std::get<0>(tested.param) + std::get<1>(tested.param).name; });

TEST_F(VerifyFixture, TheCardSumsTheFilesUpInOneLine) {
    install("modern", "2.0.0");
    // Built by hand with a single copy, so the card depends on nothing but the check passed to it.
    HostCopies host{photoshopOf("modern"), "modern", container("modern").string(), {managedCopy("modern")}};
    EXPECT_TRUE(cardFindings(host, {}, verify("modern")).empty());

    // Two files changed, one removed and one link added give the counts 2, 1 and 1 in the message.
    // Nothing was added as a plain file, and the line does not mention that kind.
    test::writeFile(destination("modern") / "files/part0/file0", "changed");
    test::writeFile(destination("modern") / "files/part1/file1", "changed");
    fs::remove(destination("modern") / "files/part2/file2");
    fs::create_symlink("/etc/passwd", destination("modern") / "files/link");
    // Compares whole findings: the path is empty because the one line stands for four files.
    EXPECT_EQ(cardFindings(host, {}, verify("modern")),
              (std::vector<Finding>{{"files", "",
                                     "插件文件与安装时不符：改动 2 个、缺失 1 个、符号链接 1 个；修复可还原",
                                     "repair"}}));
}

TEST_F(VerifyFixture, ACopyPutThereByHandMatchingItsPackageIsIntact) {
    // The untouched counterpart of the `package` cases above: the same version put there the same
    // way, without a change.
    installOld("modern", "1.0.0");
    const CopyCheck check = verify("modern");
    EXPECT_EQ(check.state, "intact");
    EXPECT_EQ(check.basis, "package");
}

TEST_F(VerifyFixture, WithoutRecordOrPackageACopyIsUnverifiedNeverIntact) {
    installOld("modern", "0.9.0");
    CopyCheck check = verify("modern");
    EXPECT_EQ(check.state, "unverified");
    // An empty basis goes with the unverified state: there was nothing to compare the files with.
    EXPECT_EQ(check.basis, "");
    EXPECT_EQ(kindsOf(check), (Kinds{{"unverified", ""}}));

    // A link needs no reference to be noticed, so it is reported next to the unverified finding,
    // while the state stays `unverified` and does not become `differs`.
    fs::create_symlink("/etc/passwd", destination("modern") / "files/link");
    check = verify("modern");
    EXPECT_EQ(check.state, "unverified");
    EXPECT_EQ(kindsOf(check), (Kinds{{"link", "files/link"}, {"unverified", ""}}));
}

TEST_F(VerifyFixture, ALinkedCopyIsNotFollowed) {
    installOld("modern", "1.0.0");
    // The same files stay reachable under the old path through the link, so following it would
    // find a copy that matches its package.
    fs::rename(destination("modern"), home.path() / "elsewhere");
    fs::create_directory_symlink(home.path() / "elsewhere", destination("modern"));
    // Filled in by hand, so `verifyCopy` gets the linked folder whether or not an inventory would
    // list it.
    PluginCopy copy{destination("modern").string(), "product", "modern", modernID, "1.0.0"};
    const CopyCheck check = verifyCopy(copy, places);
    EXPECT_EQ(check.state, "differs");
    // The empty path stands for the copy's own folder; nothing inside it is reported.
    EXPECT_EQ(kindsOf(check), (Kinds{{"link", ""}}));
}

}  // namespace
}  // namespace ovra
