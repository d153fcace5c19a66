/*
 * Checks which rows are built for the Photoshop applications found on a Mac, and which plugin
 * version, button and state each row offers. The text rules run first on hand-made rows, then
 * macHostRows() builds rows from a temporary home holding test applications, plugin folders and
 * package caches. Its engines share one table transport, so a test can change what the network
 * answers between two detections. What an engine leaves in its branch's cache folder and defaults
 * is found by the next engine of that branch, and several tests depend on this. The last test
 * covers the status files read back through the bridge.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "bridge/BridgeFiles.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/InstallFixture.hpp"
#include "tests/support/TestPublisher.hpp"
#include "tests/updates/TableTransport.hpp"
#include "updates/HostRows.hpp"
#include "updates/UpdateStatus.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

struct RowCase {
    const char* name;
    HostRow row;
    bool canInstall;
    const char* action;
    const char* state;
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// RowCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RowCase& rowCase, std::ostream* stream) {
    *stream << rowCase.name;
}

class HostRowTexts : public testing::TestWithParam<RowCase> {};

TEST_P(HostRowTexts, FollowTheFirstRuleThatApplies) {
    const RowCase& rowCase = GetParam();
    EXPECT_EQ(rowCase.row.canInstall(), rowCase.canInstall);
    EXPECT_EQ(rowCase.row.action(), rowCase.action);
    EXPECT_EQ(rowCase.row.state(), rowCase.state);
}

// Builds a row around one fixed Photoshop, so the cases differ only in branch, versions, error and
// notice. An omitted error or notice is absent, which is not the same as an empty text.
HostRow row(std::string branch, std::optional<std::string> installed, std::optional<std::string> latest,
            std::optional<std::string> error = std::nullopt,
            std::optional<std::string> notice = std::nullopt) {
    return HostRow{Photoshop{"/Applications/Adobe Photoshop.app", "Adobe Photoshop", "25.0.0", true},
                   std::move(branch),
                   std::move(installed),
                   std::move(latest),
                   std::move(error),
                   std::move(notice)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostRowTexts,
    testing::Values(
        RowCase{"Unsupported", row("unsupported", std::nullopt, std::nullopt), false, "暂不支持",
                "暂不支持此 Photoshop"},
        RowCase{"NotInstalled", row("modern", std::nullopt, "1.2.0"), true, "安装", "尚未安装 Ovra"},
        RowCase{"NumericUpdate", row("modern", "1.2.0", "1.10.0"), true, "更新",
                "Ovra 1.2.0 · 可更新至 1.10.0"},
        RowCase{"Current", row("compatibility", "1.2.0", "1.2.0"), false, "已安装", "Ovra 1.2.0 · 已安装"},
        RowCase{"NewerInstalled", row("modern", "1.3.0", "1.2.0"), false, "已安装", "Ovra 1.3.0 · 已安装"},
        RowCase{"MalformedLatest", row("modern", "1.2.0", "1.2"), false, "已安装", "Ovra 1.2.0 · 已安装"},
        RowCase{"ErrorBeforeNotice",
                row("modern", "1.2.0", "1.3.0", "已安装插件清单无效", "官网更新检查未完成"), false,
                "检查目录", "已安装插件清单无效"},
        RowCase{"NoticeKeepsTheButton", row("modern", "1.2.0", "1.3.0", std::nullopt, "官网更新检查未完成"),
                true, "更新", "官网更新检查未完成"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

class HostRows : public test::InstallFixture {
  protected:
    // Shared by the engines of a test; an entry added here is seen by engines made earlier as well
    // as later.
    std::shared_ptr<test::TableTransport> transport = std::make_shared<test::TableTransport>();
    // The branch of each engineFor call, in call order.
    std::vector<std::string> enginesMade;
    platform::Defaults settings;

    // The factory captures this fixture, so the result must not outlive the test. Each call makes
    // a new engine, and only the folders, the defaults and the transport carry state from one
    // detection to the next.
    HostSources sources() {
        HostSources result;
        result.places = DiscoveryPlaces{{(home.path() / "Applications").string()}, ""};
        result.engineFor = [this](const std::string& branch) {
            enginesMade.push_back(branch);
            return std::make_unique<Engine>(resources(branch).string(), cache(branch).string(),
                                            platform::Defaults("local.ovra.unified-assistant." + branch),
                                            transport, "https://updates.ovra.test");
        };
        return result;
    }

    // An engine for tests that call it directly. It takes the same folders, defaults name and feed
    // address as the factory in sources(), so both kinds of engine work on the same stored state.
    Engine engineWithFeed(const std::string& branch) {
        return Engine(resources(branch).string(), cache(branch).string(),
                      platform::Defaults("local.ovra.unified-assistant." + branch), transport,
                      "https://updates.ovra.test");
    }

    // Publishes `version` of the modern branch on the feed.
    Release publish(const std::string& version) {
        // Both answers are needed: the feed names the package by `release.url`, and the package
        // bytes are then fetched from there. A later call replaces the feed entry, as the key is
        // the same for each version.
        Release release = package("modern", version);
        transport->answers["https://updates.ovra.test/plugin-updates/macos/modern/stable.json"] =
            test::signedFeed(release);
        transport->answers[release.url] = test::readFile(archive("modern", version));
        return release;
    }
};

// Four applications cover the outcomes: installed and current, wrong architecture, not yet
// installed, and too old for either branch.
TEST_F(HostRows, DescribeEveryDiscoveredPhotoshop) {
    test::makePhotoshop(home.path() / "Applications/Adobe Photoshop CC 2017/Adobe Photoshop CC 2017.app",
                        "18.1.0");
    const fs::path added =
        test::makePhotoshop(home.path() / "Elsewhere/Adobe Photoshop 2023.app", "24.1.0", {"arm64"});
    // This application lies outside the scanned Applications folder, so the setting is what brings
    // it into the rows.
    settings.set("photoshopPaths", Json::array({added.string()}));
    installOld("modern", "1.0.0");

    const std::vector<HostRow> rows = macHostRows(false, settings, sources());
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0],
              (HostRow{photoshopOf("modern"), "modern", "1.0.0", "1.0.0", std::nullopt, std::nullopt}));
    EXPECT_EQ(rows[0].action(), "已安装");
    EXPECT_EQ(rows[1].app.path, added.string());
    EXPECT_EQ(rows[1].branch, "compatibility");
    EXPECT_EQ(rows[1].error, "此 Photoshop 没有 Intel 架构，不能加载 CEP 兼容版");
    EXPECT_EQ(rows[1].action(), "检查目录");
    EXPECT_EQ(rows[2], (HostRow{photoshopOf("compatibility"), "compatibility", std::nullopt, "1.0.0",
                                std::nullopt, std::nullopt}));
    EXPECT_EQ(rows[2].action(), "安装");
    EXPECT_EQ(rows[3].branch, "unsupported");
    EXPECT_EQ(rows[3].state(), "暂不支持此 Photoshop");
    EXPECT_FALSE(rows[3].latest);
    // Engines are made per row and not per branch, hence compatibility twice. The unsupported row
    // gets none, which is why its `latest` is empty.
    EXPECT_EQ(enginesMade, (std::vector<std::string>{"modern", "compatibility", "compatibility"}));
}

TEST_F(HostRows, TheNetworkCheckRaisesLatestOrLeavesANotice) {
    installOld("modern", "1.0.0");
    std::vector<HostRow> rows = macHostRows(true, settings, sources());
    ASSERT_EQ(rows.size(), 2u);
    // With an empty table each request fails as unreachable. The shipped 1.0.0 stays on offer, and
    // the failure is a notice rather than an error so that installing remains possible.
    for (const HostRow& unreachable : rows) {
        EXPECT_EQ(unreachable.updateNotice, "官网更新检查未完成，请重新检测；当前插件已保留。");
        EXPECT_EQ(unreachable.latest, "1.0.0");
        EXPECT_FALSE(unreachable.error);
    }
    EXPECT_EQ(rows[1].action(), "安装");

    // Only the modern feed gets an answer, so the checks below look at the first row alone.
    publish("1.2.0");
    rows = macHostRows(true, settings, sources());
    EXPECT_EQ(rows[0].latest, "1.2.0");
    EXPECT_FALSE(rows[0].updateNotice);
    EXPECT_EQ(rows[0].state(), "Ovra 1.0.0 · 可更新至 1.2.0");
    // Without the network the verified download is still the choice.
    EXPECT_EQ(macHostRows(false, settings, sources())[0].latest, "1.2.0");
}

TEST_F(HostRows, AnExpiredFeedSaysSoAndKeepsTheCurrentPlugin) {
    installOld("modern", "1.0.0");
    Release release = package("modern", "1.2.0");
    const auto milliseconds = [](std::chrono::system_clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    };
    // Set before signing, so the feed carries a matching signature and its age is the only reason
    // to refuse it.
    release.expires = milliseconds(std::chrono::system_clock::now() - std::chrono::hours(48));
    const std::string feedURL = "https://updates.ovra.test/plugin-updates/macos/modern/stable.json";
    transport->answers[feedURL] = test::signedFeed(release);
    transport->answers[release.url] = test::readFile(archive("modern", "1.2.0"));

    const HostRow stale = macHostRows(true, settings, sources())[0];
    EXPECT_EQ(stale.updateNotice, "官网更新清单已过期，请稍后重新检测；当前插件已保留。");
    EXPECT_EQ(stale.latest, "1.0.0");
    EXPECT_EQ(stale.action(), "已安装");
    // A refused feed must not raise the remembered version. If it did, the shipped 1.0.0 would
    // count as a step back and could no longer be chosen.
    EXPECT_TRUE(platform::Defaults("local.ovra.unified-assistant.modern").value("highestSeen").is_null());

    // Control: the same release signed again with a time ahead is taken.
    release.expires = milliseconds(std::chrono::system_clock::now() + std::chrono::hours(24 * 30));
    transport->answers[feedURL] = test::signedFeed(release);
    const HostRow fresh = macHostRows(true, settings, sources())[0];
    EXPECT_FALSE(fresh.updateNotice);
    EXPECT_EQ(fresh.latest, "1.2.0");
}

TEST_F(HostRows, APackageCutShortOnceIsFetchedAgainByTheNextDetection) {
    installOld("modern", "1.0.0");
    const Release release = publish("1.2.0");
    // The feed still arrives whole; only the first download of the package loses its second half.
    // The transport then forgets the entry, so the next detection gets the full file.
    transport->cutShortOnce.insert(release.url);
    EXPECT_EQ(macHostRows(true, settings, sources())[0].updateNotice,
              "官网更新检查未完成，请重新检测；当前插件已保留。");

    const HostRow again = macHostRows(true, settings, sources())[0];
    EXPECT_EQ(again.error, std::nullopt);
    EXPECT_EQ(again.latest, "1.2.0");
    EXPECT_EQ(again.state(), "Ovra 1.0.0 · 可更新至 1.2.0");
    // Without the network the refusal still guards a lost cache.
    fs::remove(cache("modern") / (release.sha256 + ".ccx"));
    // The record of the download goes as well as the package, leaving only the remembered version
    // 1.2.0 to refuse the shipped 1.0.0.
    fs::remove(cache("modern") / "pending.json");
    EXPECT_EQ(macHostRows(false, settings, sources())[0].error, "已验证过更新版本，请恢复完整缓存后再安装");
}

TEST_F(HostRows, ARowWithABrokenPluginFolderShowsItsError) {
    // An existing but empty folder counts as a damaged installation and not as a missing plugin.
    fs::create_directories(destination("modern"));
    const HostRow broken = macHostRows(false, settings, sources())[0];
    EXPECT_EQ(broken.error, "插件目录存在但清单缺失，请修复安装后再检查");
    EXPECT_EQ(broken.latest, "1.0.0");
    EXPECT_EQ(broken.state(), "插件目录存在但清单缺失，请修复安装后再检查");
}

TEST_F(HostRows, ChosenPackageNeverGoesBelowAVerifiedOrInstalledVersion) {
    Engine engine = engineWithFeed("modern");
    EXPECT_EQ(chosenPackage(engine).release.version, "1.0.0");
    EXPECT_EQ(chosenPackage(engine).package, (resources("modern") / "plugin.ccx").string());

    // Either key alone must block the shipped 1.0.0, so each is removed before the next is tried.
    // The malformed value 2.0 has to raise an error too; ignoring it would drop the lower bound.
    for (const char* key : {"highestSeen", "lastInstalled"}) {
        engine.defaults().set(key, "2.0.0");
        EXPECT_EQ(test::errorOf([&] { chosenPackage(engine); }), "已验证过更新版本，请恢复完整缓存后再安装")
            << key;
        engine.defaults().set(key, "2.0");
        EXPECT_EQ(test::errorOf([&] { chosenPackage(engine); }), "版本号格式无效") << key;
        engine.defaults().remove(key);
    }

    const Release checked = publish("1.3.0");
    engine.check();
    EXPECT_EQ(chosenPackage(engine).release, checked);
    // The cached package lost: the shipped one would go back below the verified 1.3.0.
    fs::remove(cache("modern") / (checked.sha256 + ".ccx"));
    // While pending.json still names the lost package, any error will do; the exact text is
    // checked once that record is gone.
    EXPECT_NE(test::errorOf([&] { chosenPackage(engine); }), "");
    fs::remove(cache("modern") / "pending.json");
    EXPECT_EQ(test::errorOf([&] { chosenPackage(engine); }), "已验证过更新版本，请恢复完整缓存后再安装");
}

TEST(UpdateStatus, WritesOnlyTheKeysItHasAndNeverFails) {
    test::TemporaryHome home;
    updateStatus("modern", std::nullopt, "current", std::nullopt, "插件已是最新版本");
    const Json plain = readBridge("modern-status.json").value();
    // The exact count proves that the absent request id and version are left out and not written
    // as null.
    EXPECT_EQ(plain.size(), 6u);
    EXPECT_EQ(plain["schema"], 1);
    EXPECT_EQ(plain["branch"], "modern");
    EXPECT_EQ(plain["state"], "current");
    EXPECT_EQ(plain["message"], "插件已是最新版本");
    EXPECT_EQ(plain["helperVersion"], "2.3.3");
    // The time is in milliseconds; the same moment in seconds would be near 1.7e9 and fail here.
    EXPECT_GT(plain["time"].get<double>(), 1.7e12);

    updateStatus("compatibility", "req-1", "installed", "1.2.0", "已安装");
    const Json full = readBridge("compatibility-status.json").value();
    EXPECT_EQ(full.size(), 8u);
    EXPECT_EQ(full["requestId"], "req-1");
    EXPECT_EQ(full["latestVersion"], "1.2.0");

    // A plain file in place of the folder makes writing impossible, and the call must still return
    // without throwing.
    fs::remove_all(companionRoot());
    test::writeFile(companionRoot(), "not a folder");
    EXPECT_NO_THROW(updateStatus("modern", std::nullopt, "failed", std::nullopt, "x"));
}

}  // namespace
}  // namespace ovra
