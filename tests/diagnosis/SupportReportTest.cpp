/*
 * Checks the text a user hands over when something goes wrong: how private values are masked, what
 * the assembled report contains, and how the assistant's own log is fed and read back. The
 * redaction tests call the masking functions alone. The report tests then plant known secrets and
 * awkward files in a temporary home, build the report from sources confined to that home, and
 * search the result for what must and must not appear. The log tests start a child process,
 * because the redirection under test changes the standard error of the process that calls it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Core/Utf8.hpp"
#include "bridge/BridgeFiles.hpp"
#include "diagnosis/AssistantLog.hpp"
#include "diagnosis/Redaction.hpp"
#include "diagnosis/SupportReport.hpp"
#include "tests/support/InstallFixture.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

struct TextCase {
    const char* name;
    std::string text;
    std::string redacted;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure;
// without it the parameter would be shown as raw bytes.
void PrintTo(const TextCase& textCase, std::ostream* stream) {
    *stream << textCase.name;
}

class Redaction : public testing::TestWithParam<TextCase> {};

// The home folder is passed in, so the expected texts do not depend on who runs the tests.
TEST_P(Redaction, HomeBecomesTildeAndAddressesKeepTheirFirstCharacterAndDomain) {
    EXPECT_EQ(redactedText(GetParam().text, "/home/ann"), GetParam().redacted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Redaction,
    testing::Values(
        TextCase{"HomePath", "/home/ann/Library/Logs/a.log", "~/Library/Logs/a.log"},
        TextCase{"HomeItself", R"("path": "/home/ann")", R"("path": "~")"},
        TextCase{"HomeTwiceOnALine", "/home/ann/a -> /home/ann/b", "~/a -> ~/b"},
        TextCase{"AnotherUsersHome", "/home/anna/a and /home/ann.old/b", "/home/anna/a and /home/ann.old/b"},
        TextCase{"Address", "signed in as alice@example.com.", "signed in as a…@example.com."},
        TextCase{"AddressAmongChinese", "联系 zhang.wei+tag@mail.ovra.test 吧", "联系 z…@mail.ovra.test 吧"},
        TextCase{"TwoAddresses", "a@b.co,bob@c.org", "a…@b.co,b…@c.org"},
        TextCase{"NoDomainDot", "user@localhost and @example.com and x@", "user@localhost and @example.com and x@"},
        TextCase{"AddressInAHomePath", "/home/ann/me@ovra.test/x", "~/m…@ovra.test/x"},
        TextCase{"Plain", "已是最新版本 2.0.0", "已是最新版本 2.0.0"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(Redaction, SecretMembersAreHiddenAtAnyDepthAndTextsRedacted) {
    // "sessionId" sits in an object inside a list, so the masking has to descend through both.
    // "email" and "path" are not secret by name, but their texts are still redacted, and the
    // number passes through unchanged.
    const nlohmann::json value = {{"password", "p"},
                                  {"csrfToken", "t"},
                                  {"Cookie", "c"},
                                  {"userCode", "ABCD-EF01"},
                                  {"orderId", "wx-1"},
                                  {"list", {{{"sessionId", "s"}, {"state", "ok"}}}},
                                  {"email", "demo@ovra.local"},
                                  {"path", "/home/ann/x"},
                                  {"count", 3}};
    const std::string hidden(hiddenValue);
    // Comparing the whole value also catches a member that is dropped or added, not just one left
    // unmasked.
    EXPECT_EQ(redactedJson(value, "/home/ann"), (nlohmann::json{{"password", hidden},
                                                                {"csrfToken", hidden},
                                                                {"Cookie", hidden},
                                                                {"userCode", hidden},
                                                                {"orderId", hidden},
                                                                {"list", {{{"sessionId", hidden}, {"state", "ok"}}}},
                                                                {"email", "d…@ovra.local"},
                                                                {"path", "~/x"},
                                                                {"count", 3}}));
}

class SupportReport : public test::InstallFixture {
  protected:
    HostSources sources() {
        HostSources result;
        // Only the temporary home's Applications folder is listed, so Photoshop installations of
        // the machine running the tests stay out of the report.
        result.places = DiscoveryPlaces{{(home.path() / "Applications").string()}, ""};
        // The callback keeps a pointer to the fixture, so the sources must not be used after the
        // test has ended.
        result.engineFor = [this](const std::string& branch) {
            return std::make_unique<Engine>(engine(branch));
        };
        return result;
    }
    // Gives the bare path, for entries that have to be made with system calls, such as a pipe or a
    // link.
    std::string bridgeFile(const std::string& name) const { return companionRoot() + "/" + name; }
};

TEST_F(SupportReport, NamesEveryPartWithoutSecretsOrTheHomeFolder) {
    installOld("modern", "1.0.0");
    const std::string homePath = home.path().string();
    writeBridge("modern-status.json", {{"schema", 1}, {"state", "current"}, {"message", "已是最新版本 1.0.0"}});
    // The code has to be hidden because of its member's name, the account because its text looks
    // like an address.
    writeBridge("modern-companion-status.json",
                {{"state", "approved"}, {"userCode", "F00D-CAFE-0001"}, {"account", "demo@ovra.local"}});
    writeBridge("modern-companion-receipt.json", {{"id", "REQ-00000007"}, {"time", 1}});
    // A request lies in the same folder but is neither a status nor a receipt; its note must not
    // turn up in the report.
    writeBridge("modern-request.json", {{"action", "check"}, {"note", "not a status"}});
    platform::Defaults settings;
    settings.set("automaticUpdates", true);
    // The path sits inside an array, so settings need the same deep redaction as the bridge files.
    settings.set("photoshopPaths", nlohmann::json::array({homePath + "/Elsewhere/Adobe Photoshop 2024.app"}));
    settings.set("sessionCookie", "COOKIE-0123456789");
    platform::Defaults("local.ovra.unified-assistant.modern").set("highestSeen", "1.0.0");
    test::writeFile(assistantLogPath(), "started at " + homePath + "\nsigned in as demo@ovra.local\n");
    // An unfinished download is reported by name and size: the 1234 bytes written here are
    // expected as "assistant.zip.part 1234 字节".
    test::writeFile(portalRoot() + "/helper-updates/" + std::string(64, 'a') + "/assistant.zip.part",
                    std::string(1234, 'z'));

    const std::string report = supportReport(sources());
    for (const char* part :
         {"== 助手 ==", "版本: ", "服务地址: ", "处理器架构: ", "Qt: ", "OpenSSL: ", "libcurl: ",
          "== Photoshop（--probe） ==", "== 插件与 Photoshop（未联网检查） ==", "Ovra 1.0.0 · 已安装", "== 插件副本清单 ==",
          "-- modern-status.json", "已是最新版本 1.0.0", "-- modern-companion-receipt.json", "REQ-00000007",
          "automaticUpdates = true", "~/Elsewhere/Adobe Photoshop 2024.app", "highestSeen = \"1.0.0\"",
          "sessionCookie = [已隐去]", "started at ~\n", "signed in as d…@ovra.local", "assistant.zip.part 1234 字节",
          "~/Applications/Adobe Photoshop 2025/Adobe Photoshop 2025.app"})
        EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
    // Searches for the raw values themselves, so a leak through whichever section fails the test.
    for (const std::string& absent : {homePath, std::string("demo@ovra.local"), std::string("F00D-CAFE-0001"),
                                      std::string("COOKIE-0123456789"), std::string("not a status")})
        EXPECT_EQ(report.find(absent), std::string::npos) << absent << "\n" << report;
    // The repair leaves a text unchanged only if it has no broken characters, so equality shows
    // that the report is valid UTF-8.
    EXPECT_EQ(repairedUtf8(report), report);
}

// A log of gigabytes, status files that are a pipe, a link, a huge file and thousands of them: the report
// stays under its bound, shows only the log's last 200 lines and names what it could not read.
TEST_F(SupportReport, HostileFilesCannotMakeItLargerOrHang) {
    {
        std::string lines;
        for (int line = 0; line < 20000; ++line) lines += "line " + std::to_string(line) + "\n";
        test::writeFile(assistantLogPath(), lines);
        // Appends one overlong line after the numbered ones, making it the last line of the log.
        const int log = ::open(assistantLogPath().c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(log, 0);
        const std::string longLine = std::string(5000, 'x') + "\n";
        ASSERT_EQ(::write(log, longLine.data(), longLine.size()), static_cast<ssize_t>(longLine.size()));
        ::close(log);
    }
    // The folder must exist first, since the entries below are created directly in it.
    privateDirectory(companionRoot());
    // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody
    // does here; a plain open would hang the report.
    ASSERT_EQ(::mkfifo(bridgeFile("modern-status.json").c_str(), 0600), 0);
    fs::create_symlink("/etc/passwd", bridgeFile("compatibility-status.json"));
    {
        const int huge = ::open(bridgeFile("helper-update-status.json").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(huge, 0);
        // Extends the file to 8 GiB without writing data, so it has a huge size but takes hardly
        // any disk space. The LL suffix keeps the shift from overflowing an int.
        ASSERT_EQ(::ftruncate(huge, 8LL << 30), 0);
        ::close(huge);
    }
    std::string report = supportReport(sources());
    EXPECT_LE(report.size(), supportReportLimit);
    EXPECT_NE(report.find("\nline 19999\n"), std::string::npos);
    // The overlong line is one of the 200, which leaves 199 numbered ones: 19801 to 19999.
    EXPECT_NE(report.find("\nline 19801\n"), std::string::npos);
    EXPECT_EQ(report.find("\nline 19800\n"), std::string::npos) << "only the last 200 lines";
    // Together with the next check this fixes the cut at exactly 1000 characters of the 5000.
    EXPECT_NE(report.find("\n" + std::string(1000, 'x') + "\n"), std::string::npos) << "a long line is cut";
    EXPECT_EQ(report.find(std::string(1001, 'x')), std::string::npos);
    for (const char* file : {"-- modern-status.json\n未能读取", "-- compatibility-status.json\n未能读取",
                             "-- helper-update-status.json\n未能读取"})
        EXPECT_NE(report.find(file), std::string::npos) << file;
    EXPECT_EQ(report.find("root:"), std::string::npos) << "a link is never followed";

    // A flooded bridge folder: the report is cut at its bound, on a character boundary, and says so.
    const std::string padding = "\"" + std::string(3900, 'y') + "\"";
    // Each file is 3908 bytes long, so 2000 of them hold about 7.8 MB, far more than the report
    // may contain.
    for (int index = 0; index < 2000; ++index)
        test::writeFile(bridgeFile("n" + std::to_string(index) + "-status.json"), "{\"m\":" + padding + "}");
    report = supportReport(sources());
    EXPECT_LE(report.size(), supportReportLimit);
    // The lower bound shows that the cut wastes at most 100 bytes, with the closing notice counted
    // inside the limit.
    EXPECT_GE(report.size(), supportReportLimit - 100);
    EXPECT_TRUE(report.ends_with("（报告已达 1 MiB 上限，其余内容未写入）\n"));
    EXPECT_EQ(repairedUtf8(report), report);
}

TEST_F(SupportReport, IsWrittenAtomicallyAndNeverThroughALink) {
    const fs::path file = home.path() / "report.txt";
    writeSupportReport(file.string(), sources());
    EXPECT_NE(test::readFile(file).find("Ovra 官方插件助手诊断信息"), std::string::npos);
    // Exactly read and write for the owner: the report still describes the user's machine, so
    // other accounts get no access.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const fs::path linked = home.path() / "linked";
    fs::create_directories(home.path() / "target");
    // The link is a parent folder of the report, not the report file itself; that must be refused
    // as well, and nothing may appear in the folder it points to.
    fs::create_directory_symlink(home.path() / "target", linked);
    EXPECT_ANY_THROW(writeSupportReport((linked / "report.txt").string(), sources()));
    EXPECT_FALSE(fs::exists(home.path() / "target/report.txt"));
}

// What the started process finds on its standard error: /dev/null, or a file of the test.
std::string logAfterStart(const std::string& standardError, const std::string& written) {
    // The redirection is done in a child so that the test process keeps its own standard error.
    const pid_t child = ::fork();
    if (child == 0) {
        const int target = ::open(standardError.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // The child leaves through _exit, which skips the exit handlers and buffered output it
        // inherited from the test process. Status 2 means the setup failed, 3 that the text was
        // not written in full.
        if (target < 0 || ::dup2(target, STDERR_FILENO) < 0) ::_exit(2);
        keepUnheardErrorsInLog();
        ::_exit(::write(STDERR_FILENO, written.data(), written.size()) == static_cast<ssize_t>(written.size()) ? 0
                                                                                                        : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A log that was never created reads as empty, the same as one without content.
    return fs::exists(assistantLogPath()) ? test::readFile(assistantLogPath()) : "";
}

TEST(AssistantLog, ErrorsNobodyHearsGoToTheLogWhichStartsOverPastOneMebibyte) {
    test::TemporaryHome home;
    const std::string heard = (home.path() / "terminal").string();
    // Standard error that leads to a real file is left alone: the text arrives there and no log is
    // created.
    EXPECT_EQ(logAfterStart(heard, "told the terminal\n"), "");
    EXPECT_EQ(test::readFile(heard), "told the terminal\n");

    EXPECT_EQ(logAfterStart("/dev/null", "first\n"), "first\n");
    // A second start appends to the log instead of replacing it.
    EXPECT_EQ(logAfterStart("/dev/null", "second\n"), "first\nsecond\n");
    EXPECT_EQ(fs::status(assistantLogPath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // One byte past 1 MiB, 1048577 in all. The next start moves this log aside under another name,
    // whole, and begins a new one.
    const std::string full(1024 * 1024 + 1, 'f');
    test::writeFile(assistantLogPath(), full);
    EXPECT_EQ(logAfterStart("/dev/null", "fresh\n"), "fresh\n");
    EXPECT_EQ(test::readFile(fs::path(assistantLogPath()).parent_path() / "assistant.previous.log"), full);
}

TEST(AssistantLog, LastLinesOfShortAndUnreadableFiles) {
    test::TemporaryFolder folder;
    const std::string file = folder / "log";
    test::writeFile(file, "a\nb\nc");
    // The file does not end with a line break, yet the result does.
    EXPECT_EQ(lastLines(file, 2, 1000), "b\nc\n");
    EXPECT_EQ(lastLines(file, 10, 1000), "a\nb\nc\n");
    // The last 3 bytes are "b", a line break and "c". What precedes the first line break in the
    // window may be the tail of a longer line, so it is dropped and only "c" remains.
    EXPECT_EQ(lastLines(file, 10, 3), "c\n") << "the window starts inside a line";
    EXPECT_EQ(lastLines(folder / "missing", 10, 1000), "");
    // A folder, like a missing file, gives an empty text instead of an error.
    EXPECT_EQ(lastLines(folder.path().string(), 10, 1000), "");
}

}  // namespace
}  // namespace ovra
