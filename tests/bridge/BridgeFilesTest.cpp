/*
 * Tests the JSON files exchanged through the bridge folder under a temporary home. writeBridge()
 * and readBridge() take a bare file name and resolve it below companionRoot(), so the tests plant
 * files, links, pipes and folders there directly and then call them. They cover the round trip,
 * the private modes, the size limit and the refusal of anything that is not the user's own plain
 * file or folder.
 */
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "bridge/BridgeFiles.hpp"
#include "platform/Folders.hpp"
#include "tests/support/SkipOutsideCI.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits, so comparing with 0700 also proves that none of them is set.
mode_t permissions(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Compares only the beginning of the message, so callers may leave out a variable ending. An
// exception of another type is not caught here and fails the test.
void expectMessage(const std::function<void()>& action, const std::string& message) {
    try {
        action();
        FAIL() << "no error, expected " << message;
    } catch (const AssistantError& error) {
        EXPECT_EQ(error.message().substr(0, message.size()), message);
    }
}

class BridgeFiles : public testing::Test {
protected:
    test::TemporaryHome home;
};

TEST_F(BridgeFiles, LiveInThePrivateDataFolder) {
    EXPECT_EQ(portalRoot(), home / "Library/Application Support/Ovra Plugin Assistant");
    EXPECT_EQ(companionRoot(), portalRoot() + "/bridge");
}

TEST_F(BridgeFiles, WriteThenReadGivesTheDictionaryBackPrivately) {
    const Json status = {{"schema", 1}, {"branch", "modern"}, {"state", "waiting"}, {"message", "插件已连接"},
                         {"time", 1.7e12}};
    writeBridge("modern-companion-status.json", status);
    EXPECT_EQ(readBridge("modern-companion-status.json"), status);
    EXPECT_EQ(permissions(companionRoot()), 0700u);
    EXPECT_EQ(permissions(portalRoot()), 0700u);
    EXPECT_EQ(permissions(companionRoot() + "/modern-companion-status.json"), 0600u);
    EXPECT_EQ(test::readFile(companionRoot() + "/modern-companion-status.json"), status.dump());
    EXPECT_EQ(platform::folderEntries(companionRoot()).size(), 1u) << "a temporary file was left behind";
}

TEST_F(BridgeFiles, ATextThatIsNotUtf8IsWrittenRepairedRatherThanLost) {
    // Neither 0xff nor 0xfe can occur in UTF-8, so each of the two bytes becomes one U+FFFD and
    // the rest of the text survives.
    writeBridge("modern-status.json", {{"message", "更新未完成，原插件已保留：/Users/a/Plug-ins/\xff\xfe"}});
    ASSERT_TRUE(readBridge("modern-status.json"));
    EXPECT_EQ(text(*readBridge("modern-status.json"), "message"),
              "更新未完成，原插件已保留：/Users/a/Plug-ins/\uFFFD\uFFFD");
}

TEST_F(BridgeFiles, ReadingAMissingFileGivesNothingAndCreatesNothing) {
    EXPECT_EQ(readBridge("modern-request.json"), std::nullopt);
    EXPECT_FALSE(fs::exists(portalRoot()));
}

TEST_F(BridgeFiles, ReadsUpTo4096BytesAndRefusesLargerFilesUnread) {
    privateDirectory(companionRoot());
    // The JSON around the padding takes 10 bytes, 8 before and 2 after, so 4086 letters make
    // exactly 4096 bytes. The text below has 4087 letters and is one byte over the limit.
    const std::string atLimit = "{\"pad\":\"" + std::string(4096 - 10, 'x') + "\"}";
    ASSERT_EQ(atLimit.size(), 4096u);
    test::writeFile(companionRoot() + "/modern-request.json", atLimit);
    EXPECT_EQ(text(*readBridge("modern-request.json"), "pad").size(), 4086u);

    const std::string overLimit = "{\"pad\":\"" + std::string(4097 - 10, 'x') + "\"}";
    test::writeFile(companionRoot() + "/modern-request.json", overLimit);
    expectMessage([] { readBridge("modern-request.json"); }, "插件连接消息过大");
    EXPECT_EQ(test::readFile(companionRoot() + "/modern-request.json"), overLimit) << "the file must stay";
}

TEST_F(BridgeFiles, NonObjectsReadAsEmptyAndMalformedJsonThrows) {
    privateDirectory(companionRoot());
    test::writeFile(companionRoot() + "/a.json", "[1, 2]");
    // An array is valid JSON, so it yields an empty object; truncated text and an empty file are
    // not and throw.
    EXPECT_EQ(readBridge("a.json"), Json::object());
    test::writeFile(companionRoot() + "/b.json", "{\"id\": \"half");
    EXPECT_THROW(readBridge("b.json"), Json::parse_error);
    test::writeFile(companionRoot() + "/c.json", "");
    EXPECT_THROW(readBridge("c.json"), Json::parse_error);
}

TEST_F(BridgeFiles, AWideFolderIsMadePrivateOnTheNextWrite) {
    fs::create_directories(companionRoot());
    // Set explicitly because the mode from create_directories depends on the umask.
    chmod(companionRoot().c_str(), 0755);
    writeBridge("presence.json", {{"time", 1}});
    EXPECT_EQ(permissions(companionRoot()), 0700u);
}

TEST_F(BridgeFiles, ALinkedBridgeFolderIsNeverFollowed) {
    fs::create_directories(portalRoot());
    const fs::path elsewhere = home.path() / "elsewhere";
    fs::create_directories(elsewhere);
    test::writeFile(elsewhere / "modern-request.json", "{}");
    fs::create_directory_symlink(elsewhere, companionRoot());
    const std::string message = "安装路径包含符号链接，已停止：" + companionRoot();
    expectMessage([] { writeBridge("presence.json", {{"time", 1}}); }, message);
    expectMessage([] { readBridge("modern-request.json"); }, message);
    // Still one entry: the write above did not put presence.json into the link's target.
    EXPECT_EQ(platform::folderEntries(elsewhere.string()).size(), 1u);

    // Control: the same folder reached without the link is read.
    fs::remove(companionRoot());
    fs::create_directories(companionRoot());
    test::writeFile(companionRoot() + "/modern-request.json", "{}");
    EXPECT_EQ(readBridge("modern-request.json"), Json::object());
}

TEST_F(BridgeFiles, ALinkedBridgeFileIsNeitherReadNorReplaced) {
    privateDirectory(companionRoot());
    const fs::path target = home.path() / "secret.json";
    test::writeFile(target, "{\"secret\": true}");
    fs::create_symlink(target, companionRoot() + "/modern-companion-status.json");
    EXPECT_THROW(readBridge("modern-companion-status.json"), AssistantError);
    EXPECT_THROW(writeBridge("modern-companion-status.json", {{"state", "approved"}}), AssistantError);
    EXPECT_EQ(test::readFile(target), "{\"secret\": true}");
}

TEST_F(BridgeFiles, APipeInPlaceOfARequestIsRefusedWithoutBlocking) {
    privateDirectory(companionRoot());
    // Opening a pipe for reading normally waits for a writer, and none exists here, so a blocking
    // open would hang the test.
    ASSERT_EQ(mkfifo((companionRoot() + "/modern-request.json").c_str(), 0600), 0);
    EXPECT_THROW(readBridge("modern-request.json"), std::system_error);
}

TEST_F(BridgeFiles, AFolderOfAnotherUserIsRefused) {
    if (getuid() != 0) OVRA_SKIP_OUTSIDE_CI() << "needs root to give the folder to another user";
    fs::create_directories(companionRoot());
    ASSERT_EQ(chown(companionRoot().c_str(), 501, 20), 0);
    // Differs from the 0700 that a write gives the user's own folder, so the check below would
    // notice if the mode were tightened before the owner was checked.
    chmod(companionRoot().c_str(), 0755);
    expectMessage([] { writeBridge("presence.json", {{"time", 1}}); }, "助手目录不属于当前用户");
    EXPECT_EQ(permissions(companionRoot()), 0755u) << "a foreign folder must be left as it was";
    EXPECT_TRUE(platform::folderEntries(companionRoot()).empty());
}

}  // namespace
}  // namespace ovra
