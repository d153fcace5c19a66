/*
 * Drives the support sheet's export button through the window fixture, once with a cancelled save
 * panel and once with a chosen path, then searches the written file for personal and session data.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/ui/UiTesting.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

using SupportSheet = test::WindowTest;

// The support sheet's button writes the report where the save panel says, signed in and without secrets.
TEST_F(SupportSheet, ExportsTheReportThroughTheSavePanel) {
    open();
    ASSERT_TRUE(signIn());
    const fs::path file = home.path() / "Desktop/Ovra-诊断信息.txt";
    fs::create_directories(file.parent_path());

    portal->showSupport();
    // An empty optional plays the user cancelling the panel; the path set later plays a choice.
    dialogs.saveLocation = std::nullopt;
    ASSERT_TRUE(click(QStringLiteral("导出诊断信息")));
    ASSERT_TRUE(idle());
    EXPECT_FALSE(fs::exists(file)) << "a cancelled panel writes nothing";

    dialogs.saveLocation = file.string();
    ASSERT_TRUE(click(QStringLiteral("导出诊断信息")));
    ASSERT_TRUE(idle());
    EXPECT_EQ(footer(), QStringLiteral("诊断信息已导出，可发送给官方客服。"));
    const std::string report = test::readFile(file);
    EXPECT_TRUE(report.starts_with("Ovra 官方插件助手诊断信息\n")) << report;
    EXPECT_NE(report.find("~/Applications/"), std::string::npos) << report;
    // An empty string is found at position 0, so a missing cookie or token fails this check
    // instead of passing unnoticed.
    for (const std::string& absent : {home.path().string(), service.email(), service.password(), account->cookie,
                                      account->csrf})
        EXPECT_EQ(report.find(absent), std::string::npos) << absent;
}

}  // namespace
}  // namespace ovra
