#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Core/JsonValues.hpp"
#include "Core/NetworkError.hpp"
#include "DemoService.hpp"
#include "feed/Fetch.hpp"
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
    const Json captcha = Json::parse(Fetch(1 << 20, {}, trusting).get(service.origin() + "/api/auth/captcha?purpose=login"));
    EXPECT_FALSE(text(captcha, "captchaId").empty());
    EXPECT_EQ(test::errorOf([&] {
                  Fetch(65536, {}, trusting).get(service.origin() + "/plugin-updates/macos/modern/none.json");
              }),
              "官网尚未发布插件更新。你仍可安装随附的插件包。");

    // A client that does not trust the demo's certificate never reaches it.
    EXPECT_THROW(Fetch(65536, {}).get(service.origin() + "/plugin-updates/macos/modern/stable.json"), NetworkError);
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
