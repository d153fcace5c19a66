/*
 * Checks the assistant's command-line modes: probing for Photoshop, diagnostics, the refusal to
 * run in the background from a wrong place, and preparing a plug-in folder. The first case calls
 * dispatch in this process with its own streams; the others start the built executable at
 * OVRA_ASSISTANT and judge its exit code and output. A TemporaryHome stands in for the user's
 * home, and the Photoshop bundles are built under its Applications folder, so expected paths
 * derive from that home. The case that succeeds in preparing a folder needs root.
 */
#include <filesystem>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Core/BuildSettings.hpp"
#include "Core/Run.hpp"
#include "app/EntryPoint.hpp"
#include "tests/support/Bundles.hpp"
#include "tests/support/SkipOutsideCI.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

using Json = nlohmann::json;

TEST(ProbeMode, PrintsInstallationsWithTheirBranches) {
    test::TemporaryHome home;
    auto bundle = [&](const char* path, const char* version) {
        test::BundleSpec spec;
        spec.shortVersion = version;
        return test::makeBundle(home.path() / "Applications" / path, spec).string();
    };
    const std::string modern = bundle("Adobe Photoshop 2025/Adobe Photoshop 2025.app", "26.1.0");
    const std::string old = bundle("Adobe Photoshop CC 2017.app", "18.0.0");
    const std::string compatibility = bundle("Adobe Photoshop 2022.app", "23.5.0");

    // macOS can start an app with a -psn_ process serial number argument; --probe must still be
    // recognised behind it.
    Process process{{"OvraAssistant", "-psn_0_1", "--probe"}, platform::Defaults()};
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(dispatch(process, out, err), 0);
    EXPECT_EQ(err.str(), "");
    // The bundles were made in the order 26.1.0, 18.0.0, 23.5.0 but are expected newest first. An
    // unsupported version is still listed, not dropped.
    EXPECT_EQ(Json::parse(out.str()), (Json{{"photoshop",
                                             {{{"path", modern}, {"version", "26.1.0"}, {"branch", "modern"}},
                                              {{"path", compatibility}, {"version", "23.5.0"}, {"branch", "compatibility"}},
                                              {{"path", old}, {"version", "18.0.0"}, {"branch", "unsupported"}}}},
                                            {"running", false}}));
    // Parsing discards whitespace, so the two-space indentation can only be checked on the raw
    // text.
    EXPECT_NE(out.str().find("\n  \"photoshop\""), std::string::npos) << "not indented: " << out.str();
}

TEST(ProbeMode, TheExecutablePrintsAnEmptyListOnAMacWithoutPhotoshop) {
    test::TemporaryHome home;
    CommandResult result = run(OVRA_ASSISTANT, {"--probe"});
    EXPECT_EQ(result.code, 0);
    // Finding nothing is a success with a complete report. Json::array() is spelled out because an
    // empty brace list does not make a JSON array.
    EXPECT_EQ(Json::parse(result.output), (Json{{"photoshop", Json::array()}, {"running", false}}));
}

TEST(ProbeMode, AFolderNameThatIsNotUtf8IsPrintedRepaired) {
    test::TemporaryHome home;
    test::BundleSpec spec;
    spec.shortVersion = "26.1.0";
    // The bytes 0xff and 0xfe never occur in UTF-8, and each must come out as one U+FFFD. The
    // space after them also ends the hex escape, which would otherwise swallow a following hex
    // digit such as the A of Archiv.
    test::makeBundle(home.path() / "Applications/Photoshop \xff\xfe Archiv/Adobe Photoshop 2025.app", spec);

    CommandResult result = run(OVRA_ASSISTANT, {"--probe"});
    EXPECT_EQ(result.code, 0) << result.output;
    const Json report = Json::parse(result.output);
    // Asserted, because indexing a const Json array past its end is undefined.
    ASSERT_EQ(report["photoshop"].size(), 1u);
    EXPECT_EQ(report["photoshop"][0]["path"],
              (home.path() / "Applications/Photoshop \uFFFD\uFFFD Archiv/Adobe Photoshop 2025.app").string());
}

TEST(DiagnoseMode, TheExecutableWritesTheReportToAFileOrPrintsIt) {
    test::TemporaryHome home;
    const std::string file = (home.path() / "report.txt").string();
    const CommandResult written = run(OVRA_ASSISTANT, {"--diagnose", file});
    EXPECT_EQ(written.code, 0) << written.output;
    EXPECT_EQ(written.output, "诊断信息已写入 " + file + "\n");
    const std::string report = test::readFile(file);
    EXPECT_TRUE(report.starts_with("Ovra 官方插件助手诊断信息\n")) << report;
    // The closing newline pins the whole line: a version with anything appended would not match.
    EXPECT_NE(report.find("版本: " + std::string(build::macHelperVersion) + "\n"), std::string::npos) << report;

    const CommandResult printed = run(OVRA_ASSISTANT, {"--diagnose"}, 30, 1024 * 1024);
    EXPECT_EQ(printed.code, 0);
    EXPECT_TRUE(printed.output.starts_with("Ovra 官方插件助手诊断信息\n")) << printed.output;

    // The parent folder does not exist, so the write must fail; the mode may not create the folder
    // to make it succeed.
    const std::filesystem::path unwritable = home.path() / "missing/report.txt";
    const CommandResult refused = run(OVRA_ASSISTANT, {"--diagnose", unwritable.string()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.output, "");
    EXPECT_FALSE(std::filesystem::exists(unwritable));
}

TEST(BackgroundMode, RefusesACopyThatIsNotTheInstalledOneBeforeAnyWork) {
    test::TemporaryHome home;
    CommandResult result = run(OVRA_ASSISTANT, {"--background"});
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.output, "请从当前安装位置运行助手，备份或安装程序不能连接账号。\n");
    // The exit code and message would also fit a refusal that came too late, so the folder's
    // absence is checked as well.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Library/Application Support/Ovra Plugin Assistant"))
        << "no pass may have run";
}

// The count of five includes the program name. The first four rows have the right count but a bad
// identifier: negative, 4294967296 (2^32, one more than 32 bits hold), empty, and not a number.
// The fifth row is one argument short; the last has one too many, with the mode's name out of
// first place.
TEST(PrepareContainerMode, RefusesAnythingButFiveArgumentsWithTwoIdentifiers) {
    test::TemporaryHome home;
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--prepare-container", "/Applications/Adobe Photoshop.app", "-1", "20"},
             {"--prepare-container", "/Applications/Adobe Photoshop.app", "4294967296", "20"},
             {"--prepare-container", "/Applications/Adobe Photoshop.app", "", "20"},
             {"--prepare-container", "/Applications/Adobe Photoshop.app", "501", "x20"},
             {"--prepare-container", "/Applications/Adobe Photoshop.app", "501"},
             {"--probe", "--prepare-container", "/Applications/Adobe Photoshop.app", "501", "20"},
         }) {
        CommandResult result = run(OVRA_ASSISTANT, arguments);
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.output, "安装目录准备未完成：参数无效\n");
    }
}

TEST(PrepareContainerMode, PreparesTheFolderAsRootAndSaysPrepared) {
    if (geteuid() != 0) OVRA_SKIP_OUTSIDE_CI() << "the mode runs as root";
    test::TemporaryHome home;
    test::BundleSpec spec;
    spec.shortVersion = "26.1.0";
    const auto bundle = test::makeBundle(home.path() / "Applications/Adobe Photoshop 2025.app", spec);
    // Only Plug-ins, beside the bundle, is created here; the Ovra folder inside it has to come
    // from the mode.
    std::filesystem::create_directories(home.path() / "Applications/Plug-ins");
    CommandResult result = run(OVRA_ASSISTANT, {"--prepare-container", bundle.string(), "501", "20"});
    EXPECT_EQ(result.output, "prepared\n");
    EXPECT_EQ(result.code, 0);
    struct stat status {};
    // Asserted, so that the owner is not read from a struct that stat never filled.
    ASSERT_EQ(stat((home.path() / "Applications/Plug-ins/Ovra").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 501u);
    EXPECT_EQ(status.st_gid, 20u);

    // Only the user id differs from the accepted call. The message is not the one for malformed
    // arguments, so 500 parses as a number and is refused by a later check.
    CommandResult refused = run(OVRA_ASSISTANT, {"--prepare-container", bundle.string(), "500", "20"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.output, "安装目录准备未完成：安装目录授权参数或 Photoshop 状态无效\n");
}

}  // namespace
}  // namespace ovra
