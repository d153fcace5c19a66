/*
 * Checks that rejectLinkedPath refuses a path that runs through or ends in a symbolic link, and
 * that its message names the link, not the whole path. Each test builds real folders and links in
 * a temporary home.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "feed/LinkedPath.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

// Empty when the path passes. An exception of another type is not caught and fails the test.
std::string messageOf(const std::string& path) {
    try {
        rejectLinkedPath(path);
    } catch (const AssistantError& error) {
        return error.what();
    }
    return "";
}

TEST(LinkedPath, PlainPathsPass) {
    test::TemporaryHome home;
    fs::create_directories(home.path() / "Library/Application Support");
    EXPECT_EQ(messageOf(home / "Library/Application Support/Ovra Plugin Assistant/modern"), "");
    // Components that do not exist yet are no reason to refuse.
    EXPECT_EQ(messageOf("/tmp/not-yet-there/file"), "");
    EXPECT_EQ(messageOf("/"), "");
}

TEST(LinkedPath, ALinkedFolderIsNamed) {
    test::TemporaryHome home;
    fs::create_directories(home.path() / "elsewhere");
    fs::create_directory_symlink(home.path() / "elsewhere", home.path() / "Library");
    std::string link = (home.path() / "Library").string();
    EXPECT_EQ(messageOf(home / "Library/Application Support/x"), "安装路径包含符号链接，已停止：" + link);
    // With a trailing slash the system would resolve the link and report the folder behind it, so
    // the slash must not hide it.
    EXPECT_EQ(messageOf(home / "Library/"), "安装路径包含符号链接，已停止：" + link);
    // The link itself as the last component, even a dangling one.
    fs::create_symlink(home.path() / "nowhere", home.path() / "dangling");
    EXPECT_EQ(messageOf(home / "dangling"), "安装路径包含符号链接，已停止：" + (home / "dangling"));
    // Control: the same path through the real folder passes.
    EXPECT_EQ(messageOf(home / "elsewhere/Application Support/x"), "");
}

}  // namespace
}  // namespace ovra
