#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/JsonValues.hpp"
#include "Core/NetworkError.hpp"
#include "DemoService.hpp"
#include "feed/Fetch.hpp"
#include "selfupdate/HelperArchiveDownload.hpp"
#include "tests/support/AssistantRelease.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/HttpServer.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

using demo::DemoService;

TEST(DemoService, ServesTheAccountAndThePluginUpdatesOverHttps) {
    test::TemporaryFolder folder;
    auto [certificate, key] = test::makeLocalCertificate(folder.path());
    const auto updates = folder.path() / "plugin-updates";
    test::writeFile(updates / "macos/modern/stable.json", R"({"payload":"e30="})");

    DemoService service(0, DemoService::Tls{certificate.string(), key.string()});
    service.servePluginUpdates(updates.string());
    service.start();
    ASSERT_TRUE(service.origin().starts_with("https://127.0.0.1:"));

    FetchSettings trusting;
    trusting.caFile = certificate.string();
    EXPECT_EQ(Fetch(65536, {}, trusting).get(service.origin() + "/plugin-updates/macos/modern/stable.json"),
              R"({"payload":"e30="})");
    const Json captcha =
        Json::parse(Fetch(1 << 20, {}, trusting).get(service.origin() + "/api/auth/captcha?purpose=login"));
    EXPECT_FALSE(text(captcha, "captchaId").empty());
    EXPECT_EQ(test::errorOf([&] {
                  Fetch(65536, {}, trusting).get(service.origin() + "/plugin-updates/macos/modern/none.json");
              }),
              "官网尚未发布插件更新。你仍可安装随附的插件包。");

    // A client that does not trust the demo's certificate never reaches it.
    EXPECT_THROW(Fetch(65536, {}).get(service.origin() + "/plugin-updates/macos/modern/stable.json"),
                 NetworkError);
}

// The assistant's feed and archive lie where the assistant looks for them; a download broken off after its
// first bytes goes on with a range request and ends with the whole archive, however slowly the archive is
// sent.
TEST(DemoService, ServesTheAssistantUpdatesAndResumesABrokenDownload) {
    test::TemporaryFolder folder;
    const auto updates = folder.path() / "assistant-updates";
    std::string archive(300000, '\0');
    for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 7919 % 251);
    test::writeFile(updates / "2.4.0/Ovra-Official-Assistant-2.4.0-Mac.zip", archive);
    test::writeFile(updates / "stable.json", R"({"payload":"e30="})");
    test::writeFile(updates / "2.4.0/notes.txt", "not part of the feed");

    DemoService service;
    service.serveAssistantUpdates(updates.string(), std::chrono::milliseconds(300));
    service.start();
    EXPECT_EQ(Fetch(65536, {}).get(helperFeedURL(service.origin())), R"({"payload":"e30="})");

    const auto destination = folder.path() / "cache/assistant.zip";
    test::writeFile(destination.string() + ".part", archive.substr(0, 100000));
    std::vector<int64_t> held;
    HelperArchiveDownload::save(test::assistantRelease("2.4.0", archive, service.origin()),
                                destination.string(), [&](int64_t count) { held.push_back(count); });
    EXPECT_EQ(test::readFile(destination), archive);
    // Never back to 0: the bytes held were kept, not fetched again.
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(*std::min_element(held.begin(), held.end()), 100000);

    // Files of the folder outside the feed's layout are not served.
    EXPECT_EQ(test::errorOf([&] {
                  Fetch(65536, {}).get(service.origin() + "/plugin-updates/macos/helper/2.4.0/notes.txt");
              }),
              "官网尚未发布助手更新。");
}

// A feed that is not published is told as news of what it would update: the plug-in or the assistant.
TEST(DemoService, AMissingFeedSpeaksOfWhatItUpdates) {
    DemoService service;
    service.start();
    const struct {
        const char* path;
        const char* message;
    } cases[] = {
        {"/plugin-updates/macos/modern/stable.json", "官网尚未发布插件更新。你仍可安装随附的插件包。"},
        {"/plugin-updates/macos/compatibility/stable.json", "官网尚未发布插件更新。你仍可安装随附的插件包。"},
        {"/plugin-updates/macos/helper/stable.json", "官网尚未发布助手更新。"},
    };
    for (const auto& [path, message] : cases)
        EXPECT_EQ(test::errorOf([&] { Fetch(65536, {}).get(service.origin() + path); }), message) << path;
}

// A port that a service or a test's server listens on is refused to the next one, so a clash on 443 (the demo
// of scripts/run beside the tests) fails loudly instead of sharing the connections.
TEST(DemoService, APortTakenByAnotherListenerIsRefused) {
    DemoService first;
    first.start();
    const int port = std::stoi(first.origin().substr(first.origin().rfind(':') + 1));
    EXPECT_THROW(DemoService second(port), std::runtime_error);
    test::HttpServer server;
    EXPECT_THROW(server.start(port), std::runtime_error);

    test::HttpServer held;
    held.start();
    const int heldPort = std::stoi(held.url("").substr(held.url("").rfind(':') + 1));
    EXPECT_THROW(DemoService third(heldPort), std::runtime_error);
}

TEST(DemoService, RefusesWhatItCannotServe) {
    test::TemporaryFolder folder;
    test::writeFile(folder.path() / "certificate.pem", "not a certificate");
    test::writeFile(folder.path() / "key.pem", "not a key");
    EXPECT_EQ(test::errorOf([&] {
                  DemoService(0, DemoService::Tls{(folder.path() / "certificate.pem").string(),
                                                  (folder.path() / "key.pem").string()});
              }),
              "cannot load the TLS certificate and key");

    DemoService plain;
    EXPECT_TRUE(plain.origin().starts_with("http://127.0.0.1:"));
    EXPECT_EQ(test::errorOf([&] { plain.servePluginUpdates((folder.path() / "missing").string()); }),
              "not a folder: " + (folder.path() / "missing").string());
}

}  // namespace
}  // namespace ovra
