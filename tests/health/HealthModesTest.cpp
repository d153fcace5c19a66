/*
 * Tests the command line modes that list, verify, repair and remove plug-in copies, by exit code
 * and printed text. Most tests call the mode functions directly in this process, with the
 * fixture's places and two string streams for output. The last one starts the built assistant as a
 * separate program and takes one copy through repair, verify, damage, repair and removal. The
 * steps within a test build on each other, since they share the same installed folders.
 */
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "Core/Run.hpp"
#include "app/HealthModes.hpp"
#include "engine/InstallFolder.hpp"
#include "tests/health/HealthFixture.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The modes in this process, over the fixture's engines and system folder; the settings name no Photoshop,
// discovery finds the fixture's two in the home's Applications folder.
class HealthModes : public test::HealthFixture {
  protected:
    std::ostringstream out;
    std::ostringstream err;

    // Calls a mode as the program would, with the program name put in front of the arguments. Both
    // streams are emptied first, so out and err hold the last call's text alone and printed() can
    // parse it as one document.
    int run(int (*mode)(Process&, std::ostream&, std::ostream&, const HealthPlaces&),
            std::vector<std::string> args) {
        out.str("");
        err.str("");
        args.insert(args.begin(), "OvraAssistant");
        Process process{args, platform::Defaults()};
        return mode(process, out, err, places);
    }
    Json printed() const { return Json::parse(out.str()); }
};

TEST_F(HealthModes, ListPrintsEveryPhotoshopWithItsCopies) {
    install("modern", "2.0.0");
    ASSERT_EQ(run(listMode, {"--list"}), 0) << err.str();
    const Json report = printed();
    ASSERT_EQ(report["photoshops"].size(), 2u);
    for (const Json& host : report["photoshops"]) {
        if (host["branch"] != "modern") {
            // A Photoshop without copies still has the member, as an empty array and not as null.
            EXPECT_EQ(host["copies"], Json::array());
            continue;
        }
        EXPECT_EQ(host["path"], photoshopOf("modern").path);
        ASSERT_EQ(host["copies"].size(), 1u);
        EXPECT_EQ(host["copies"][0]["folder"], destination("modern").string());
        EXPECT_EQ(host["copies"][0]["version"], "2.0.0");
        EXPECT_EQ(host["copies"][0]["loaded"], true);
    }
    EXPECT_EQ(report["backups"]["modern"]["count"], 0);
    // A line break followed by two spaces and a quote appears when the JSON is indented; a compact
    // dump has no line breaks.
    EXPECT_NE(out.str().find("\n  \""), std::string::npos) << "not indented";
}

TEST_F(HealthModes, VerifyExitsByWhatTheLoadedCopiesAre) {
    install("modern", "2.0.0");
    install("compatibility", "2.0.0");
    // The exit codes tested here: 0 when the loaded copies are intact, 1 when one differs or
    // cannot be verified, 2 when the check itself fails with an error.
    EXPECT_EQ(run(verifyMode, {"--verify"}), 0) << err.str();
    EXPECT_EQ(printed()["intact"], true);

    // A copy that does not load counts for nothing, whatever it holds.
    unpackTo("compatibility", "1.5.0", systemPanel());
    test::writeFile(systemPanel() / "files/added", "x");
    EXPECT_EQ(run(verifyMode, {"--verify"}), 0) << out.str();

    test::writeFile(destination("modern") / "files/part0/file0", "changed");
    EXPECT_EQ(run(verifyMode, {"--verify"}), 1);
    // Without this flag, a report that leaves the damaged copy out would pass the loop unnoticed.
    bool found = false;
    const Json report = printed();
    for (const Json& copy : report["copies"])
        if (copy["folder"] == destination("modern").string()) {
            found = true;
            EXPECT_EQ(copy["state"], "differs");
            // The whole array is compared, so one changed file must give exactly one finding, with
            // these four members and no others.
            EXPECT_EQ(copy["findings"], (Json::array({{{"kind", "changed"},
                                                       {"path", "files/part0/file0"},
                                                       {"message", "文件被改动 files/part0/file0"},
                                                       {"action", "repair"}}})));
        }
    EXPECT_TRUE(found) << out.str();

    fs::remove_all(destination("modern"));
    installOld("modern", "0.9.0");
    EXPECT_EQ(run(verifyMode, {"--verify"}), 1) << "an unverified copy is not intact";

    // Replaces the engines for the rest of the test, so it has to come last. The thrown message
    // must end up on err with a line break, and not escape from the mode.
    places.engineFor = [](const std::string&) -> std::unique_ptr<Engine> {
        throw AssistantError("插件分支无效");
    };
    EXPECT_EQ(run(verifyMode, {"--verify"}), 2);
    EXPECT_EQ(err.str(), "插件分支无效\n");
}

TEST_F(HealthModes, RepairAndRemovePrintOneLine) {
    installShipped("modern");
    test::writeFile(destination("modern") / "files/part0/file0", "changed");
    EXPECT_EQ(run(repairMode, {"--repair", photoshopOf("modern").path}), 0) << err.str();
    EXPECT_EQ(out.str(), "已安装 Ovra 1.0.0。请打开 Photoshop 的增效工具验证加载；原账号与任务目录保留。\n");
    EXPECT_EQ(test::wholePluginVersion(destination("modern")), "1.0.0");

    EXPECT_EQ(run(removeMode, {"--remove", photoshopOf("modern").path}), 0) << err.str();
    EXPECT_EQ(out.str(), "已从 Adobe Photoshop 2025 移除 Ovra 1.0.0；备份已保留，可随时重新安装。\n");
    EXPECT_FALSE(fs::exists(destination("modern")));

    // Failures give exit 1: a plug-in already removed, a missing path after --repair, and a path
    // that does not lead to a Photoshop.
    EXPECT_EQ(run(removeMode, {"--remove", photoshopOf("modern").path}), 1);
    EXPECT_EQ(err.str(), "此 Photoshop 没有安装 Ovra 插件\n");
    EXPECT_EQ(run(repairMode, {"--repair"}), 1);
    EXPECT_EQ(run(removeMode, {"--remove", (home.path() / "Applications/Nothing.app").string()}), 1);
    EXPECT_EQ(err.str(), "Photoshop 路径已失效\n");
}

// The built assistant with its own shipped packages: installed through --repair, then verified, damaged,
// repaired and removed, without a display.
TEST_F(HealthModes, TheBundledAssistantRunsThemWithoutADisplay) {
    const std::string assistant = std::string(OVRA_ASSISTANT_BUNDLE) + "/Contents/MacOS/OvraAssistant";
    const std::string target = photoshopOf("modern").path;
    auto assistantRun = [&](const std::vector<std::string>& args) {
        // The qualified name is needed, because the fixture's own run hides the free function that
        // starts a program.
        return ovra::run(assistant, args, 120, 1 << 20);
    };
    CommandResult result = assistantRun({"--repair", target});
    ASSERT_EQ(result.code, 0) << result.output;
    EXPECT_EQ(installedPluginVersion(destination("modern").string(), "modern"), OVRA_MODERN_PLUGIN_VERSION);

    result = assistantRun({"--verify"});
    EXPECT_EQ(result.code, 0) << result.output;
    // One added file is enough for exit 1 and a finding of kind extra. The repair below has to
    // delete it again, or the verify that follows would not return 0.
    test::writeFile(destination("modern") / "manifest.json.extra", "x");
    result = assistantRun({"--verify"});
    EXPECT_EQ(result.code, 1) << result.output;
    EXPECT_NE(result.output.find("\"extra\""), std::string::npos) << result.output;

    ASSERT_EQ(assistantRun({"--repair", target}).code, 0);
    EXPECT_EQ(assistantRun({"--verify"}).code, 0);
    result = assistantRun({"--list"});
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(Json::parse(result.output)["photoshops"].size(), 2u);

    result = assistantRun({"--remove", target});
    EXPECT_EQ(result.code, 0) << result.output;
    // The output is compared as a whole, so the program may print nothing besides this one line.
    EXPECT_EQ(result.output, "已从 Adobe Photoshop 2025 移除 Ovra " +
                                 std::string(OVRA_MODERN_PLUGIN_VERSION) +
                                 "；备份已保留，可随时重新安装。\n");
    EXPECT_FALSE(fs::exists(destination("modern")));
}

}  // namespace
}  // namespace ovra
