/*
 * Checks which releases an Engine accepts, and what it writes to its cache folder and defaults on
 * the way. The fixture builds and signs a shipped 2.0.0 package; publish() then puts a newer or
 * hostile feed and its package into a FakeTransport, and check() fetches them. Accepted feeds are
 * kept as pending.json beside a package named by its digest, which cached() reads back. Engines
 * made by engine() share folders, defaults and transport, so a new one behaves like the program
 * after a restart. The last test repeats a check over real HTTPS.
 */
#include <filesystem>
#include <map>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "Core/Digest.hpp"
#include "Core/NetworkError.hpp"
#include "engine/Engine.hpp"
#include "platform/Folders.hpp"
#include "tests/support/HttpServer.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/SkipOutsideCI.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/TestPublisher.hpp"
#include "tools/Publisher.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

// Must stay above feedURL, which is built from it: variables in one source file are initialized
// from top to bottom.
const std::string origin = "https://updates.ovra.test";
const std::string feedURL = origin + "/plugin-updates/macos/modern/stable.json";

// Serves fixed answers by address and counts what was asked for; enforces the byte limit as the real
// transport does.
class FakeTransport : public Transport {
public:
    std::map<std::string, std::string> answers;
    // Repeated requests stay in the list, so a second download of the same address can be counted.
    std::vector<std::string> asked;

    // Asks are noted before the lookup, so failed requests count too. An address without an answer
    // behaves like a site that has published nothing.
    std::string get(const std::string& url, int64_t limit, const Progress& progress) override {
        asked.push_back(url);
        auto found = answers.find(url);
        if (found == answers.end()) throw AssistantError("官网尚未发布插件更新。你仍可安装随附的插件包。");
        // A body of exactly limit bytes still passes. The cast avoids comparing a signed with an
        // unsigned number.
        if (static_cast<int64_t>(found->second.size()) > limit) throw AssistantError("下载内容超过允许大小");
        // The callback may be empty, and calling an empty std::function would throw. The value 1
        // stands for the whole download.
        if (progress) progress(1);
        return found->second;
    }
    size_t packageDownloads() const {
        // The feed is asked for at each check, so only addresses ending in .ccx tell whether a
        // package was fetched again.
        return static_cast<size_t>(std::count_if(asked.begin(), asked.end(), [](const auto& url) { return url.ends_with(".ccx"); }));
    }
};

using Json = nlohmann::json;

// Members are public because the rows of EngineRefuses arrange their state from lambdas outside
// the class.
class EngineTest : public testing::Test {
public:
    // Has to be declared first: resources and cache are computed from its path when the fixture is
    // constructed.
    test::TemporaryHome home;
    fs::path resources = home.path() / "Resources/modern";
    fs::path cache = home.path() / "cache/modern";
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    Release shipped;

    // The configuration carries the public key that signed feeds are checked with, so it must come
    // from the same test publisher that signedFeed() signs for.
    void SetUp() override {
        Configuration configuration = test::testConfiguration();
        configuration.feedURL = feedURL;
        test::writeFile(resources / "config.json",
                        Json{{"platform", "macos"}, {"pluginID", configuration.pluginID}, {"publicKey", configuration.publicKey},
                             {"feedURL", feedURL}, {"allowedHost", "updates.ovra.test"}, {"helperVersion", "2.3.3"}}
                            .dump());
        // The package is built before the feed is signed because the release record holds the
        // digest of the finished archive.
        shipped = package("2.0.0", resources / "plugin.ccx");
        test::writeFile(resources / "bundled-release.json", test::signedFeed(shipped));
    }

    // A real modern plug-in package of `version` at `archive`, and its release record.
    Release package(const std::string& version, const fs::path& archive, const std::string& extra = "") {
        // The suffix extra keeps a second package of one version apart from the first, in its own
        // source folder.
        const fs::path source = home.path() / ("source-" + version + extra);
        test::writeFile(source / "manifest.json",
                        Json{{"id", "local.ovra.generator.uxp"}, {"version", version}, {"host", {{"app", "PS"}, {"minVersion", "24.4.0"}}}}
                            .dump());
        // Also puts extra into the content, "// 2.1.0" against "// 2.1.0-republished", so that two
        // packages of the same version get different digests.
        test::writeFile(source / "index.js", "// " + version + extra);
        fs::create_directories(archive.parent_path());
        publisher::buildPackage(source.string(), archive.string());
        Release release = test::testRelease();
        // Starts from a complete test record and replaces version and address; describePackage()
        // then adds what follows from the archive itself.
        release.version = version;
        release.url = origin + "/plugin-updates/macos/modern/" + version + "/plugin.ccx";
        return publisher::describePackage(archive.string(), release);
    }

    // Publishes `version` on the fake feed; returns its release.
    Release publish(const std::string& version, const std::string& extra = "") {
        // The file name includes extra but the address doesn't. Publishing 2.1.0 again with a
        // suffix therefore replaces the answer at the same address, as a republished package
        // would.
        const fs::path archive = home.path() / "published" / (version + extra + ".ccx");
        Release release = package(version, archive, extra);
        transport->answers[feedURL] = test::signedFeed(release);
        transport->answers[release.url] = test::readFile(archive);
        return release;
    }

    Engine engine() {
        return Engine(resources.string(), cache.string(), platform::Defaults("local.ovra.unified-assistant.modern"), transport,
                      origin);
    }

    std::vector<std::string> packagesInCache() const {
        std::vector<std::string> found;
        for (const auto& name : platform::folderEntries(cache.string()))
            if (name.ends_with(".ccx")) found.push_back(name);
        return found;
    }
};

TEST_F(EngineTest, BundledReleaseIsVerifiedWithItsPackage) {
    ReleasePackage bundled = engine().bundled();
    EXPECT_EQ(bundled.release, shipped);
    EXPECT_EQ(bundled.package, (resources / "plugin.ccx").string());
    // One added byte makes the file longer than the signed record says, which is enough to refuse
    // it.
    test::writeFile(resources / "plugin.ccx", test::readFile(resources / "plugin.ccx") + "x");
    EXPECT_EQ(test::errorOf([&] { engine().bundled(); }), "安装包大小不符，请重新下载");
}

TEST_F(EngineTest, ACheckDownloadsOnceAndKeepsTheFeedDocument) {
    Release offered = publish("2.1.0");
    // Starts at 0, so the 1 expected below can only come from the progress callback.
    double fraction = 0;
    Engine first = engine();
    ReleasePackage checked = first.check([&](double value) { fraction = value; });
    EXPECT_EQ(checked.release, offered);
    // Naming the package by its digest lets a later check recognize it without a download.
    EXPECT_EQ(checked.package, (cache / (offered.sha256 + ".ccx")).string());
    EXPECT_EQ(fileSHA256(checked.package), offered.sha256);
    EXPECT_EQ(fraction, 1);
    // The signed document is stored byte for byte, so its signature can be verified again when the
    // record is read.
    EXPECT_EQ(test::readFile(cache / "pending.json"), transport->answers[feedURL]);
    // These two values outlive the Engine. Later checks refuse a version below highestSeen, or a
    // package of 2.1.0 with another digest.
    EXPECT_EQ(first.defaults().value("highestSeen"), "2.1.0");
    EXPECT_EQ(first.defaults().value("releaseHash.2.1.0"), offered.sha256);

    // Unchanged feed: the digest-named package verifies, so nothing is downloaded again.
    Engine second = engine();
    EXPECT_EQ(second.check().release, offered);
    EXPECT_EQ(transport->packageDownloads(), 1u);
    EXPECT_EQ(test::readFile(cache / "pending.json"), transport->answers[feedURL]);
    // Stops the test here if nothing is cached, since the next line uses the value.
    ASSERT_TRUE(second.cached());
    EXPECT_EQ(second.cached()->release, offered);
    EXPECT_EQ(packagesInCache(), std::vector<std::string>{offered.sha256 + ".ccx"});
}

// One feed that check() must refuse although its signature is good. The optional step before sets
// up the history that makes the offer unacceptable.
struct HostileFeed {
    const char* name;
    std::function<void(EngineTest&)> before;  // what happened earlier
    const char* offered;
    bool otherDigest;  // the offered package differs from any earlier one of that version
    const char* error;
};

void PrintTo(const HostileFeed& value, std::ostream* stream) { *stream << value.name; }

class EngineRefuses : public EngineTest, public testing::WithParamInterface<HostileFeed> {};

// Compares the record and the packages before and after the refusal, so it also covers rows where
// an earlier check has already stored something worth keeping.
TEST_P(EngineRefuses, KeepsEverythingAsItWas) {
    const HostileFeed& hostile = GetParam();
    // Rows without a history pass {}, an empty function that would throw if called.
    if (hostile.before) hostile.before(*this);
    // Where no check has run yet there is no record; it then reads as an empty text on both sides
    // of the comparison.
    const std::string pendingBefore = fs::exists(cache / "pending.json") ? test::readFile(cache / "pending.json") : "";
    const auto packagesBefore = packagesInCache();
    publish(hostile.offered, hostile.otherDigest ? "-republished" : "");
    EXPECT_EQ(test::errorOf([&] { engine().check(); }), hostile.error);
    EXPECT_EQ(fs::exists(cache / "pending.json") ? test::readFile(cache / "pending.json") : "", pendingBefore);
    EXPECT_EQ(packagesInCache(), packagesBefore);
}

const char* const older = "官网返回了较旧版本，已保留当前插件";

// The first three rows test one lower bound each. 1.9.0 is below the shipped 2.0.0; 2.0.5 is above
// that but below the seen 2.1.0; 2.9.0 is above the shipped version but below the installed 3.0.0.
// The row names contain blanks, which test names can't have, so the cases run under their index
// and PrintTo() shows the names.
INSTANTIATE_TEST_SUITE_P(
    Feeds, EngineRefuses,
    testing::Values(
        HostileFeed{"older than shipped", {}, "1.9.0", false, older},
        HostileFeed{"older than seen", [](EngineTest& test) {
                        // Publishing alone isn't enough: only a successful check records 2.1.0 as
                        // seen.
                        test.publish("2.1.0");
                        test.engine().check();
                    }, "2.0.5", false, older},
        HostileFeed{"older than installed",
                    [](EngineTest& test) { test.engine().defaults().set("lastInstalled", "3.0.0"); }, "2.9.0", false, older},
        HostileFeed{"shipped version, other package", {}, "2.0.0", true, "官网同版本安装包与随附版本不一致，已停止更新"},
        HostileFeed{"republished after a restart", [](EngineTest& test) {
                        // The new Engine in the test body knows the first digest only from the
                        // defaults. Since 2.1.0 isn't the shipped version, the message differs
                        // from the row above.
                        test.publish("2.1.0");
                        test.engine().check();
                    },
                    "2.1.0", true, "同一版本的安装包发生变化，已停止更新"}));

// Counterpart of the refused "shipped version, other package": an offer equal to the shipped
// version is fine as long as the digest is equal too.
TEST_F(EngineTest, TheShippedVersionWithTheShippedPackagePasses) {
    transport->answers[feedURL] = test::signedFeed(shipped);
    transport->answers[shipped.url] = test::readFile(resources / "plugin.ccx");
    EXPECT_EQ(engine().check().release, shipped);
}

TEST_F(EngineTest, AShortDownloadLeavesOnlyThePreviousPackage) {
    Release first = publish("2.1.0");
    engine().check();
    const std::string pending = test::readFile(cache / "pending.json");
    Release next = publish("2.2.0");
    // Refers to the transport's own copy, so the edits below change what the next download
    // delivers.
    std::string& bytes = transport->answers[next.url];
    bytes.pop_back();
    EXPECT_EQ(test::errorOf([&] { engine().check(); }), "安装包大小不符，请重新下载");
    // Neither the short file nor a partial one may stay, and the 2.1.0 package must not be removed
    // before its successor is verified.
    EXPECT_EQ(packagesInCache(), std::vector<std::string>{first.sha256 + ".ccx"});
    EXPECT_EQ(test::readFile(cache / "pending.json"), pending);

    bytes += "xy";  // one byte too many is stopped by the transport's limit
    EXPECT_EQ(test::errorOf([&] { engine().check(); }), "下载内容超过允许大小");
    EXPECT_EQ(packagesInCache(), std::vector<std::string>{first.sha256 + ".ccx"});
}

// An unreadable record is reported but never overwritten or deleted, while a missing one simply
// means that nothing is cached.
TEST_F(EngineTest, AMalformedPendingRecordIsKept) {
    Engine subject = engine();
    // The two extremes: an empty file, and 65,537 bytes, one more than 64 KiB.
    for (const std::string& bytes : {std::string(), std::string(65537, '{')}) {
        test::writeFile(cache / "pending.json", bytes);
        EXPECT_EQ(test::errorOf([&] { subject.cached(); }), "本机更新记录格式无效，已保留原记录");
        EXPECT_EQ(test::readFile(cache / "pending.json"), bytes);
    }
    fs::remove(cache / "pending.json");
    EXPECT_EQ(subject.cached(), std::nullopt);
}

// A record in the old format has no platform and an address without "macos". It can't be offered
// any more, but its version and digest must still count in later checks.
TEST_F(EngineTest, AnOldFormatRecordIsBackedUpOnce) {
    Release old = package("2.1.0", home.path() / "old.ccx");
    old.platform.reset();
    old.url = origin + "/plugin-updates/modern/2.1.0/plugin.ccx";
    const std::string record = test::signedFeed(old);
    test::writeFile(cache / "pending.json", record);
    Engine subject = engine();
    EXPECT_EQ(subject.cached(), std::nullopt);
    // The backup is named by the digest of the record's own bytes, so the same record leads to the
    // same file each time.
    const fs::path backup = cache / "legacy-update-records" / (sha256Hex(record) + ".json");
    EXPECT_EQ(test::readFile(backup), record);
    EXPECT_EQ(subject.defaults().value("highestSeen"), "2.1.0");
    EXPECT_EQ(subject.defaults().value("releaseHash.2.1.0"), old.sha256);
    EXPECT_EQ(subject.cached(), std::nullopt) << "an identical backup is accepted";
    // The old record is copied, not moved, which is why the second cached() call meets it again.
    EXPECT_EQ(test::readFile(cache / "pending.json"), record);

    // A file of that name with other content can't be a copy of this record. It is neither
    // accepted nor replaced.
    test::writeFile(backup, record + " ");
    EXPECT_EQ(test::errorOf([&] { subject.cached(); }), "旧更新记录备份内容不一致，已保留原记录");

    old.url = origin + "/plugin-updates/macos/modern/2.1.0/plugin.ccx";  // not the old address layout
    test::writeFile(cache / "pending.json", test::signedFeed(old));
    // A missing platform alone doesn't make a record old: with the current address it is refused
    // as unsuitable instead of being backed up.
    EXPECT_EQ(test::errorOf([&] { subject.cached(); }), "更新信息不适用于此插件");
}

// Names are compared exactly, so even "Modern" with a capital letter is refused.
TEST(EngineFor, KnowsOnlyTheTwoBranches) {
    EXPECT_EQ(test::errorOf([] { engineFor("Modern"); }), "插件分支无效");
    EXPECT_EQ(test::errorOf([] { engineFor("beta"); }), "插件分支无效");
}

TEST_F(EngineTest, ChecksOverHttpsWithTheRealTransport) {
    // The addresses below name no port, which for HTTPS means 443.
    if (geteuid() != 0) OVRA_SKIP_OUTSIDE_CI() << "needs port 443, which only root may open";
    const std::string local = "https://127.0.0.1";
    Json config = Json::parse(test::readFile(resources / "config.json"));
    config["feedURL"] = local + "/plugin-updates/macos/modern/stable.json";
    config["allowedHost"] = "127.0.0.1";
    test::writeFile(resources / "config.json", config.dump());
    // The shipped release must be signed again with the local address, because the configuration
    // now allows only 127.0.0.1.
    shipped.url = local + "/plugin-updates/macos/modern/2.0.0/plugin.ccx";
    test::writeFile(resources / "bundled-release.json", test::signedFeed(shipped));
    Release offered = package("2.1.0", home.path() / "offered.ccx");
    offered.url = local + "/plugin-updates/macos/modern/2.1.0/plugin.ccx";
    // The handlers below hold references to feed and body. Both are declared before the server and
    // so are destroyed after it.
    const std::string feed = test::signedFeed(offered);
    const std::string body = test::readFile(home.path() / "offered.ccx");

    auto [certificate, key] = test::makeLocalCertificate(home.path());
    test::HttpServer server(certificate, key);
    server.server().Get("/plugin-updates/macos/modern/stable.json",
                        [&](const httplib::Request&, httplib::Response& response) { response.set_content(feed, "application/json"); });
    server.server().Get("/plugin-updates/macos/modern/2.1.0/plugin.ccx", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/octet-stream");
    });
    server.start(443);
    FetchSettings settings;
    // Makes the transport trust the certificate made for this test; the control at the end leaves
    // it out.
    settings.caFile = certificate.string();
    Engine subject(resources.string(), cache.string(), platform::Defaults("local.ovra.unified-assistant.modern"),
                   std::make_shared<NetworkTransport>(settings), local);
    EXPECT_EQ(subject.check().release, offered);
    // One request for the feed and one for the package.
    EXPECT_EQ(server.requests().size(), 2u);

    // Control: without trusting the test certificate the same check fails in the network.
    Engine untrusting(resources.string(), cache.string(), platform::Defaults("local.ovra.unified-assistant.modern"),
                      std::make_shared<NetworkTransport>(), local);
    EXPECT_THROW(untrusting.check(), NetworkError);
}

}  // namespace
}  // namespace ovra
