/*
 * Drives the updater end to end against a local HTTPS server and a temporary home. A fixture test
 * publishes a signed feed and an archive, calls `stage`, then compares the returned path or error
 * with the updater's fields, the status file, the stored defaults and the cache folder. Archives
 * holding only a claimed Info.plist of another version stop at the identity check, so that error
 * doubles as proof that the earlier steps passed. The feed and archives are shared with the
 * server's handlers under one mutex, and time moves only when a test changes `now`. The last two
 * tests need no server.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Core/Digest.hpp"
#include "bridge/BridgeFiles.hpp"
#include "installation/BundleVerification.hpp"
#include "platform/Defaults.hpp"
#include "selfupdate/MacHelperRelease.hpp"
#include "selfupdate/MacHelperUpdater.hpp"
#include "tests/support/AssistantArchive.hpp"
#include "tests/support/AssistantRelease.hpp"
#include "tests/support/Bundles.hpp"
#include "tests/support/HttpServer.hpp"
#include "tests/support/SkipOutsideCI.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/TestPublisher.hpp"
#include "tests/support/ZipWriter.hpp"
#include "tools/Publisher.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Used both for the archive URL in each release and as the updater's service origin, so the two
// agree. With no port in it, HTTPS means 443.
const std::string origin = "https://127.0.0.1";

// Counts decimal megabytes with one decimal place, the form the expected progress messages use:
// 1,500,000 of 3,000,000 bytes gives "1.5 / 3.0 MB".
std::string megabytes(int64_t received, int64_t total) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f / %.1f MB", static_cast<double>(received) / 1e6,
                  static_cast<double>(total) / 1e6);
    return text;
}

MacHelperRelease releaseOf(const std::string& version, const std::string& archive) {
    return test::assistantRelease(version, archive, origin);
}

// A zip of a bundle that claims to be the assistant: enough for every check before the seal.
std::string claimedAssistantArchive(const std::string& version) {
    // The archive has no executable and no seal, so it suits tests that end at or before the
    // identity check. To end there, a test announces it under a version other than the one in this
    // property list.
    Json info = {{"CFBundleIdentifier", "local.ovra.unified-assistant"},
                 {"CFBundleShortVersionString", version}};
    return test::zipBytes(
        {{std::string(macAssistantAppName) + "/Contents/Info.plist", test::propertyListBytes(info, false)}});
}

struct Published {
    std::string phase;
    std::optional<std::string> version;
    std::string message;
};

// The assistant's service on https://127.0.0.1 (port 443, so only root can run these), a temporary home,
// and an updater pointed at both with a clock the test sets.
class MacHelperUpdaterTest : public testing::Test {
  protected:
    test::TemporaryHome home;
    test::TemporaryFolder work;
    std::unique_ptr<test::HttpServer> https;
    // A fixed start of 1,800,000,000 seconds after the epoch keeps written times and expiry
    // comparisons reproducible. The updater reads this member through a lambda, so adding to it
    // takes effect at the next check.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point() + 1'800'000'000s;
    // Guards `feed` and `archives`: the test thread replaces them while the server's handlers may
    // be reading. Take it for direct writes too, not just through `publish`.
    std::mutex mutex;
    std::string feed;
    std::map<std::string, std::string> archives;  // by version
    // Breaks off one archive response. The handler resets it as it reads it, so the retry is
    // served in full unless a test sets it again.
    std::atomic<bool> dropArchive{false};
    std::unique_ptr<MacHelperUpdater> updater;
    std::vector<Published> published;

    void SetUp() override {
        if (::geteuid() != 0)
            OVRA_SKIP_OUTSIDE_CI() << "the trusted origin has no port, so the server needs port 443 (root)";
        // The same certificate is served by the server and given to the updater as its `caFile`,
        // which is what lets the TLS connection succeed without a public authority.
        auto [certificate, key] = test::makeLocalCertificate(work.path());
        https = std::make_unique<test::HttpServer>(certificate, key);
        https->server().Get("/plugin-updates/macos/helper/stable.json",
                            [this](const httplib::Request&, httplib::Response& response) {
                                std::lock_guard lock(mutex);
                                // An empty feed stands for a service that has published nothing
                                // yet, the state each test starts in.
                                if (feed.empty())
                                    response.status = 404;
                                else
                                    response.set_content(feed, "application/json");
                            });
        // Captures the version twice, once from the folder and once from the file name;
        // `serveArchive` compares the two.
        https->server().Get(
            R"(/plugin-updates/macos/helper/([^/]+)/Ovra-Official-Assistant-([^/]+)-Mac\.zip)",
            [this](const httplib::Request& request, httplib::Response& response) {
                serveArchive(request, response);
            });
        // Both routes are registered before the server starts, so no request can arrive while one
        // is missing.
        startOnTrustedPort();
        updater = std::make_unique<MacHelperUpdater>(
            HelperUpdateSettings{.serviceOrigin = origin,
                                 .caFile = certificate.string(),
                                 .clock = [this] { return now; },
                                 .publicKey = [] { return test::testPublicKey(); }});
        // Records each state in order, so a test can check the whole sequence rather than just the
        // final phase.
        updater->onState = [this](const std::string& phase, const std::optional<std::string>& version,
                                  const std::string& message) {
            published.push_back({phase, version, message});
        };
    }

    // Other suites may hold the port for a moment.
    void startOnTrustedPort() {
        // Failed starts 0 to 119 are each followed by a half-second pause, about a minute in all.
        // The next failure is rethrown, so a port that stays taken fails the test instead of
        // hanging it.
        for (int attempt = 0;; ++attempt) {
            try {
                return https->start(443);
            } catch (const std::runtime_error&) {
                if (attempt == 120) throw;
                std::this_thread::sleep_for(500ms);
            }
        }
    }

    void serveArchive(const httplib::Request& request, httplib::Response& response) {
        std::string archive;
        {
            std::lock_guard lock(mutex);
            auto found = archives.find(request.matches[1]);
            // An unknown version, or a URL whose folder and file name disagree, gets a 404, so a
            // wrongly built URL shows up as a failed download.
            if (found == archives.end() || request.matches[1] != request.matches[2]) {
                response.status = 404;
                return;
            }
            // The bytes are copied out under the lock, so that sending them does not keep the test
            // thread from publishing.
            archive = found->second;
        }
        if (!dropArchive.exchange(false)) return response.set_content(archive, "application/zip");
        // Without ranges the library announces the whole length instead of answering with a
        // partial response, even if the request asked for a range.
        const_cast<httplib::Request&>(request).ranges.clear();
        const size_t half = archive.size() / 2;
        // Announces the full size but delivers the first half. For 1,000 bytes, the call at offset
        // 0 writes 500 and the call at offset 500 returns false, which ends the transfer early and
        // leaves the client with exactly 500.
        response.set_content_provider(archive.size(), "application/zip",
                                      [archive, half](size_t offset, size_t, httplib::DataSink& sink) {
                                          return offset < half && sink.write(archive.data(), half);
                                      });
    }

    // Signs the release with the test key whose public half the updater holds. Only the latest
    // feed is kept, while archives of earlier versions stay available. The archive is filed under
    // the announced version, whatever version its own property list claims.
    void publish(const MacHelperRelease& release, const std::string& archive) {
        std::lock_guard lock(mutex);
        feed = test::signedFeed(Json(release).dump());
        archives[release.version] = archive;
    }

    // Adds one for each matching path, since the comparison yields 0 or 1. Interrupted downloads
    // count too, so this measures requests rather than finished archives.
    size_t archiveRequests() const {
        size_t count = 0;
        for (const auto& request : https->requests()) count += request.path.ends_with(".zip");
        return count;
    }

    // Forces the check by default, because a second unforced one soon after the first would be
    // skipped. The placeholder means that nothing was thrown; it does not tell a staged copy from
    // a check that had nothing to stage.
    std::string stageError(bool force = true) {
        try {
            updater->stage(force);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(no error)";
    }

    Json statusFile() const {
        return Json::parse(test::readFile(companionRoot() + "/helper-update-status.json"));
    }
    // The cache folder is named after the archive's digest rather than its version, so different
    // contents never share a folder.
    std::string digestFolder(const MacHelperRelease& release) const {
        return portalRoot() + "/helper-updates/" + release.sha256;
    }
};

// Makes a complete, sealed bundle, which tests need when they expect `stage` to succeed. It is
// slower than the claimed archive, so the other tests avoid it.
std::string zippedAssistant(const fs::path& folder, const std::string& version) {
    return test::zippedAssistant(folder, OVRA_ASSISTANT_BUNDLE, version);
}

TEST_F(MacHelperUpdaterTest, ANewerSignedBuildIsDownloadedUnpackedVerifiedAndStaged) {
    const std::string archive = zippedAssistant(work.path(), "2.4.0");
    const MacHelperRelease release = releaseOf("2.4.0", archive);
    publish(release, archive);

    const auto staged = updater->stage(false);
    ASSERT_TRUE(staged.has_value()) << updater->message;
    EXPECT_NO_THROW(verifyMacBundle(*staged));
    EXPECT_EQ(fs::path(*staged).filename(), macAssistantAppName);
    // The layout is the digest folder, then an `unpacked-` folder, then the bundle. The bundle's
    // grandparent is therefore the folder that also holds the archive.
    EXPECT_EQ(fs::path(*staged).parent_path().parent_path(), fs::path(digestFolder(release)));
    EXPECT_TRUE(fs::path(*staged).parent_path().filename().string().starts_with("unpacked-"));
    EXPECT_EQ(test::readFile(digestFolder(release) + "/assistant.zip"), archive);
    // Masking with `all` leaves the nine permission bits, which must be 0700: nobody but the owner
    // may enter the cache folder.
    EXPECT_EQ(fs::status(digestFolder(release)).permissions() & fs::perms::all, fs::perms::owner_all);

    EXPECT_EQ(updater->phase, "ready");
    EXPECT_EQ(updater->latestVersion, "2.4.0");
    EXPECT_EQ(updater->message, "新版 2.4.0 已准备，可立即升级或留待后台自动应用。");
    EXPECT_EQ(statusFile(), (Json{{"schema", 1},
                                  {"state", "ready"},
                                  {"version", "2.4.0"},
                                  {"message", "新版 2.4.0 已准备，可立即升级或留待后台自动应用。"},
                                  {"time", bridgeTime([this] { return now; })}}));
    platform::Defaults defaults;
    // These two records outlast the updater object. Later checks use the hash to notice changed
    // content under the same version, and the highest version to refuse an older feed.
    EXPECT_EQ(defaults.value("helperHash.2.4.0"), release.sha256);
    EXPECT_EQ(defaults.value("helperHighestSeen"), "2.4.0");

    // Makes the indexes below valid before they are used. The number of progress messages depends
    // on how the download arrives, so the closing states are counted from the end.
    ASSERT_GE(published.size(), 4U);
    EXPECT_EQ(published.front().phase, "checking");
    EXPECT_EQ(published.front().message, "正在检查官网助手更新…");
    EXPECT_EQ(published[1].message, "助手新版 2.4.0 · 已下载 " + megabytes(0, release.size));
    EXPECT_EQ(published[published.size() - 3].message, "助手新版 2.4.0 · 正在校验更新包…");
    EXPECT_EQ(published[published.size() - 2].message, "助手新版 2.4.0 · 正在校验应用…");
    EXPECT_EQ(published.back().phase, "ready");
    for (size_t index = 1; index + 1 < published.size(); ++index)
        EXPECT_EQ(published[index].phase, "downloading");

    // Within the hour an unforced check does nothing; a forced one uses the cached archive.
    published.clear();
    // One minute short of the hour, the unforced check returns without publishing even a
    // "checking" state. The forced one unpacks into a fresh folder, hence the different path, but
    // the request count stays at one.
    now += 59min;
    EXPECT_EQ(updater->stage(false), std::nullopt);
    EXPECT_TRUE(published.empty());
    const auto again = updater->stage(true);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(*again, *staged);
    EXPECT_EQ(archiveRequests(), 1U);
}

// The unpacked copies in every release folder of the cache, sorted.
std::vector<std::string> unpackedCopies() {
    // Iterating throws if the cache folder does not exist, so call this after a `stage` that has
    // created it. Directory order is unspecified, which is why both sides of each comparison are
    // sorted.
    std::vector<std::string> copies;
    for (const auto& release : fs::directory_iterator(portalRoot() + "/helper-updates"))
        for (const auto& entry : fs::directory_iterator(release.path()))
            if (entry.path().filename().string().starts_with("unpacked-"))
                copies.push_back(entry.path().string());
    std::sort(copies.begin(), copies.end());
    return copies;
}

std::vector<std::string> sorted(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST_F(MacHelperUpdaterTest, OnlyTheCopyStagedLastIsKept) {
    // Each version gets its own scratch folder, because the zip tool would add to an
    // `assistant.zip` already lying there.
    const std::string archive = zippedAssistant(work.path() / "2.4.0", "2.4.0");
    const MacHelperRelease release = releaseOf("2.4.0", archive);
    publish(release, archive);
    const auto first = updater->stage(true);
    ASSERT_TRUE(first.has_value()) << updater->message;
    // This name ends in a UUID like a copy the updater made itself, and must be removed.
    // `unpacked-mine` shares only the prefix and must survive, so the clean-up cannot go by the
    // prefix alone.
    const std::string leftover = digestFolder(release) + "/unpacked-0F2504E0-4F89-41D3-9A0C-0305E82C3301";
    const std::string users = digestFolder(release) + "/unpacked-mine";
    fs::create_directories(leftover + "/" + macAssistantAppName);
    fs::create_directories(users);
    const auto second = updater->stage(true);
    ASSERT_TRUE(second.has_value()) << updater->message;
    const std::string staged = fs::path(*second).parent_path().string();
    EXPECT_EQ(unpackedCopies(), sorted({staged, users}));

    // A check that fails after unpacking leaves nothing of its own and keeps the staged copy.
    const std::string claimed = claimedAssistantArchive("2.5.1");
    publish(releaseOf("2.5.0", claimed), claimed);
    EXPECT_EQ(stageError(), "助手应用身份不匹配");
    EXPECT_EQ(unpackedCopies(), sorted({staged, users}));
    EXPECT_NO_THROW(verifyMacBundle(*second));

    // The new archive has another digest and so another folder; the previous copy must go although
    // it lies outside the folder now being filled.
    const std::string newer = zippedAssistant(work.path() / "2.6.0", "2.6.0");
    publish(releaseOf("2.6.0", newer), newer);
    const auto third = updater->stage(true);
    ASSERT_TRUE(third.has_value()) << updater->message;
    EXPECT_EQ(unpackedCopies(), sorted({fs::path(*third).parent_path().string(), users}));
}

TEST_F(MacHelperUpdaterTest, ADroppedDownloadSaysHowMuchIsKeptAndTheNextCheckResumes) {
    const std::string archive = zippedAssistant(work.path(), "2.4.0");
    const MacHelperRelease release = releaseOf("2.4.0", archive);
    publish(release, archive);
    dropArchive = true;
    // Integer division, as in the handler, so an odd size rounds down on both sides: 1,001 bytes
    // leave 500 kept and a resume from "bytes=500-".
    const int64_t half = release.size / 2;
    EXPECT_NE(stageError(false), "(no error)");
    EXPECT_EQ(updater->phase, "error");
    EXPECT_EQ(updater->message, "助手新版 2.4.0未完成。原版本已保留。网络不畅，请稍后重试。已保留 " +
                                    megabytes(half, release.size) + "，重试将继续下载。");
    EXPECT_EQ(statusFile()["state"], "error");
    EXPECT_EQ(fs::file_size(digestFolder(release) + "/assistant.zip.part"), static_cast<uintmax_t>(half));

    // A failed check is retried after five minutes.
    now += 299s;
    // At 299 seconds the check is still held back; one more second reaches 300 and lets it run.
    EXPECT_EQ(updater->stage(false), std::nullopt);
    now += 1s;
    ASSERT_TRUE(updater->stage(false).has_value());
    // The archive is requested after the feed, so the last request is the resumed download.
    const auto requests = https->requests();
    EXPECT_EQ(requests.back().headers.find("Range")->second, "bytes=" + std::to_string(half) + "-");
}

// A nullopt is also what a skipped check returns, so the phase and message are what show that the
// feed was really read. The version is not entered in the stored records, and no archive is
// requested.
TEST_F(MacHelperUpdaterTest, TheRunningVersionIsCurrentAndLeavesNoRecord) {
    const std::string archive = claimedAssistantArchive(std::string(build::macHelperVersion));
    publish(releaseOf(std::string(build::macHelperVersion), archive), archive);
    EXPECT_EQ(updater->stage(true), std::nullopt);
    EXPECT_EQ(updater->phase, "current");
    EXPECT_EQ(updater->latestVersion, std::string(build::macHelperVersion));
    EXPECT_EQ(updater->message, "助手已是最新版本 " + std::string(build::macHelperVersion));
    platform::Defaults defaults;
    EXPECT_TRUE(defaults.value("helperHash." + std::string(build::macHelperVersion)).is_null());
    EXPECT_TRUE(defaults.value("helperHighestSeen").is_null());
    EXPECT_EQ(archiveRequests(), 0U);
}

TEST_F(MacHelperUpdaterTest, AFeedNotYetPublishedIsToldInOneSentenceEach) {
    // This error already ends in a full stop and the message must not gain a second one. Other
    // errors come without one and receive it in the message.
    EXPECT_EQ(stageError(), "官网尚未发布助手更新。");
    EXPECT_EQ(updater->message, "助手更新未完成。原版本已保留。官网尚未发布助手更新。");
}

TEST_F(MacHelperUpdaterTest, AVersionOnceAcceptedNeverChangesItsContent) {
    const std::string archive = claimedAssistantArchive("2.4.0");
    // Stands for an earlier acceptance of 2.4.0 with other content: sixty-four letters that do not
    // match the digest of the archive published next.
    platform::Defaults().set("helperHash.2.4.0", std::string(64, 'a'));
    publish(releaseOf("2.4.0", archive), archive);
    EXPECT_EQ(stageError(), "同版本助手更新内容发生变化");
    EXPECT_EQ(updater->message, "助手更新未完成。原版本已保留。同版本助手更新内容发生变化。");
    // The refusal comes before the announced version is taken over, so the status names no
    // version.
    EXPECT_EQ(statusFile()["version"], "");
    // Also for a version that is not newer than the running one.
    platform::Defaults().set("helperHash.2.0.0", std::string(64, 'a'));
    publish(releaseOf("2.0.0", archive), archive);
    EXPECT_EQ(stageError(), "同版本助手更新内容发生变化");
    EXPECT_EQ(archiveRequests(), 0U);
}

TEST_F(MacHelperUpdaterTest, TheFeedNeverStepsBelowTheHighestAcceptedVersion) {
    // With 2.5.0 as the highest version seen, 2.4.5 is refused before its hash is stored or its
    // archive requested. An equal version is allowed, so a release can be checked again.
    platform::Defaults().set("helperHighestSeen", "2.5.0");
    const std::string older = claimedAssistantArchive("2.4.5");
    publish(releaseOf("2.4.5", older), older);
    EXPECT_EQ(stageError(), "助手更新返回旧版本");
    EXPECT_EQ(updater->message, "助手更新未完成。原版本已保留。助手更新返回旧版本。");
    EXPECT_EQ(archiveRequests(), 0U);
    EXPECT_TRUE(platform::Defaults().value("helperHash.2.4.5").is_null());

    // The highest version itself passes the guard and is then recorded and fetched.
    const std::string same = claimedAssistantArchive("2.5.1");
    publish(releaseOf("2.5.0", same), same);
    EXPECT_EQ(stageError(), "助手应用身份不匹配");
    EXPECT_EQ(archiveRequests(), 1U);
    // The hash stays recorded although the check failed later at the identity, so the record is
    // made before the archive is accepted.
    EXPECT_EQ(platform::Defaults().value("helperHash.2.5.0"), sha256Hex(same));
}

TEST_F(MacHelperUpdaterTest, AnExpiredFeedIsRefusedBeforeAnythingIsRecordedOrFetched) {
    // An archive of another version: a check that reaches it ends at its identity.
    const std::string archive = claimedAssistantArchive("2.4.1");
    MacHelperRelease release = releaseOf("2.4.0", archive);
    const auto milliseconds = [](std::chrono::system_clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    };
    // The field holds milliseconds since the epoch. Here that is 1,800,000,000 s less 172,800 s,
    // or 1,799,827,200,000, two days behind the updater's clock.
    release.expires = milliseconds(now - 48h);
    publish(release, archive);
    EXPECT_EQ(stageError(), "助手更新清单已过期");
    EXPECT_EQ(updater->phase, "error");
    EXPECT_EQ(updater->message, "助手更新未完成。原版本已保留。助手更新清单已过期。");
    EXPECT_EQ(statusFile()["message"], updater->message);
    EXPECT_TRUE(platform::Defaults().value("helperHash.2.4.0").is_null());
    EXPECT_TRUE(platform::Defaults().value("helperHighestSeen").is_null());
    EXPECT_EQ(archiveRequests(), 0U);

    // Control: the same release signed again with a time ahead of the updater's clock goes on to the archive.
    release.expires = milliseconds(now + 24h * 30);
    publish(release, archive);
    EXPECT_EQ(stageError(), "助手应用身份不匹配");
    EXPECT_EQ(archiveRequests(), 1U);
}

TEST_F(MacHelperUpdaterTest, AnUnpackedBundleOfAnotherVersionIsNotTheAnnouncedAssistant) {
    const std::string archive = claimedAssistantArchive("2.4.1");
    publish(releaseOf("2.4.0", archive), archive);
    EXPECT_EQ(stageError(), "助手应用身份不匹配");
    // The message now names 2.4.0, because the feed was accepted before the archive failed. Errors
    // in the feed itself give the general wording unless a version was already known.
    EXPECT_EQ(updater->message, "助手新版 2.4.0未完成。原版本已保留。助手应用身份不匹配。");
    EXPECT_EQ(statusFile()["version"], "2.4.0");
    EXPECT_EQ(updater->latestVersion, "2.4.0");
}

TEST_F(MacHelperUpdaterTest, AnArchiveThatIsUnsafeOrDoesNotUnpackIsRefused) {
    const std::string linked =
        test::zipBytes({{std::string(macAssistantAppName) + "/Contents/MacOS/OvraAssistant", "/etc/passwd",
                         test::zipSymlink}});
    publish(releaseOf("2.4.0", linked), linked);
    EXPECT_EQ(stageError(), "安装包包含链接或特殊文件");
    EXPECT_EQ(updater->message, "助手新版 2.4.0未完成。原版本已保留。安装包包含链接或特殊文件。");

    // A stored member whose bytes no longer match its checksum lists fine but does not unpack.
    std::string corrupt = claimedAssistantArchive("2.4.2");
    const size_t member = corrupt.find("local.ovra.unified-assistant");
    ASSERT_NE(member, std::string::npos);
    // The member is stored uncompressed, so its text can be found and changed in place without
    // altering any length. The release is built from the changed bytes, so its digest matches and
    // the fault first shows when unpacking.
    corrupt[member] = 'L';
    publish(releaseOf("2.4.2", corrupt), corrupt);
    EXPECT_EQ(stageError(), "助手更新包无法解压");
    // Control: the intact archive unpacks and reaches the identity check.
    const std::string intact = claimedAssistantArchive("2.4.2");
    // Announced as 2.4.3 because 2.4.2 is already tied to the damaged archive's hash; using it
    // again would end at the changed-content error.
    publish(releaseOf("2.4.3", intact), intact);
    EXPECT_EQ(stageError(), "助手应用身份不匹配");
}

TEST_F(MacHelperUpdaterTest, ARefusedFeedKeepsThePreviouslyKnownVersionInItsMessage) {
    const std::string archive = claimedAssistantArchive("2.4.1");
    publish(releaseOf("2.4.0", archive), archive);
    EXPECT_EQ(stageError(), "助手应用身份不匹配");
    {
        std::lock_guard lock(mutex);
        // A freshly generated key signs this feed, so the signature cannot match the updater's
        // public key. Its 2.6.0 must not reach the message or the status file, which keep 2.4.0.
        feed = publisher::envelopeFor(publisher::generateKeyPair(2048).privatePem,
                                      Json(releaseOf("2.6.0", archive)).dump());
    }
    EXPECT_EQ(stageError(), "助手更新签名无效");
    EXPECT_EQ(updater->message, "助手新版 2.4.0未完成。原版本已保留。助手更新签名无效。");
    EXPECT_EQ(statusFile(), (Json{{"schema", 1},
                                  {"state", "error"},
                                  {"version", "2.4.0"},
                                  {"message", "助手新版 2.4.0未完成。原版本已保留。助手更新签名无效。"},
                                  {"time", bridgeTime([this] { return now; })}}));
}

TEST_F(MacHelperUpdaterTest, ACachedArchiveIsUsedOnlyWhenItIsExactlyTheRelease) {
    const std::string archive = claimedAssistantArchive("2.4.1");
    const MacHelperRelease release = releaseOf("2.4.0", archive);
    publish(release, archive);
    fs::create_directories(digestFolder(release));
    // The planted file has the right size but the wrong bytes, so a size comparison alone would
    // accept it. The first check must download and replace it; the second finds the exact archive
    // and makes no request.
    test::writeFile(digestFolder(release) + "/assistant.zip", std::string(archive.size(), 'x'));
    EXPECT_EQ(stageError(), "助手应用身份不匹配");
    EXPECT_EQ(archiveRequests(), 1U);
    EXPECT_EQ(test::readFile(digestFolder(release) + "/assistant.zip"), archive);
    EXPECT_EQ(stageError(), "助手应用身份不匹配");
    EXPECT_EQ(archiveRequests(), 1U);

    fs::remove(digestFolder(release) + "/assistant.zip");
    // A directory in the archive's place is reported as an unusable cache, with no download
    // attempted.
    fs::create_directory(digestFolder(release) + "/assistant.zip");
    EXPECT_EQ(stageError(), "助手更新缓存不可用");
    EXPECT_EQ(archiveRequests(), 1U);
}

TEST(MacHelperUpdaterState, AnUnchangedStateIsNotPublishedAgain) {
    // Needed even without a server, since `state` writes the status file under the home folder.
    test::TemporaryHome home;
    MacHelperUpdater updater;
    EXPECT_EQ(updater.phase, "idle");
    EXPECT_EQ(updater.message, "启动后自动检查官网更新。");
    int calls = 0;
    updater.onState = [&](const std::string&, const std::optional<std::string>&, const std::string&) {
        ++calls;
    };
    updater.state("checking", std::nullopt, "正在检查官网助手更新…");
    updater.state("checking", std::nullopt, "正在检查官网助手更新…");
    EXPECT_EQ(calls, 1);
    // Only the version differs from the last state, and that is enough to publish and to rewrite
    // the file.
    updater.state("checking", "2.4.0", "正在检查官网助手更新…");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(Json::parse(test::readFile(companionRoot() + "/helper-update-status.json"))["version"],
              "2.4.0");
}

// The cases follow one rule: not busy, and either manual or both automatic and hidden. Visible,
// idle and automatic is refused, for example, but adding a manual request allows it.
TEST(HelperMayApply, WorkBlocksEverythingAndOnlyAHiddenWindowTakesAutomaticUpdates) {
    // visible, busy, automatic, manual → allowed
    const std::vector<std::tuple<bool, bool, bool, bool, bool>> cases = {
        {false, true, true, true, false},  {true, true, true, true, false},
        {true, false, false, true, true},  {false, false, true, false, true},
        {true, false, true, false, false}, {false, false, false, false, false},
        {true, false, true, true, true},   {false, false, false, true, true},
    };
    for (const auto& [visible, busy, automatic, manual, allowed] : cases)
        EXPECT_EQ(helperMayApply(visible, busy, automatic, manual), allowed)
            << visible << busy << automatic << manual;
}

}  // namespace
}  // namespace ovra
