/*
 * Runs Account against a local HTTP server to check what it sends and which answers, cookies,
 * sizes and paths it accepts. The fixture registers a route for each kind of answer, starts the
 * server and points a new account at it. Tests then read the sent requests from the server's
 * record and the kept session from the account's cookie. Refusals are compared by their exact
 * message, so rewording one in the account code breaks tests here.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Core/AssistantError.hpp"
#include "account/Account.hpp"
#include "account/PortalFailure.hpp"
#include "tests/account/LocalServer.hpp"
#include "tests/account/MemorySession.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

// One repeated letter, so only its length can get it refused. Together with cookie256, and
// cookie256 plus one character, it marks the edges of the accepted lengths.
const std::string cookie19(19, 'c');
const std::string cookie256 = std::string(255, 'A') + "-";

// Each call makes a new session state, so two accounts never share a stored session through this
// helper.
AccountSetup localSetup(const std::string& endpoint, const std::string& privateRoot) {
    AccountSetup setup;
    setup.store = std::make_unique<test::MemorySession>(std::make_shared<test::MemorySession::State>());
    setup.privateRoot = privateRoot;
    setup.endpoint = endpoint;
    setup.serviceOrigin = "https://service.example";
    return setup;
}

// Every test gets its own home, server and account, so the server's record starts empty.
class AccountRequestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The handler keeps only the pointer to `body`, so the text must live as long as the
        // server does. Literals do, and the long nested text below is static for that reason.
        auto json = [](const char* body, int status = 200) {
            return [body, status](const httplib::Request&, httplib::Response& response) {
                response.status = status;
                response.set_content(body, "application/json");
            };
        };
        server.on("GET", "/api/echo", json(R"({"ok":true})"));
        server.on("POST", "/api/echo", json(R"({"ok":true})"));
        server.on("GET", "/api/moved",
                  [](const auto&, auto& response) { response.set_redirect("/api/echo"); });
        server.on("GET", "/api/empty-object", json("{}"));
        server.on("GET", "/api/array", json(R"([{"ok":true}])"));
        server.on("GET", "/api/not-json", json("<html>"));
        server.on("GET", "/api/failure", json(R"({"error":{"message":"余额不足"}})", 500));
        server.on("GET", "/api/failure-garbage", json("oops", 500));
        server.on("GET", "/api/failure-flat", json(R"({"error":"plain text"})", 400));
        // A million levels: the parser copes, but copying or printing such a value would overflow the stack.
        static const std::string deep =
            "{\"error\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
        server.on("GET", "/api/deep", json(deep.c_str()));
        server.on("GET", "/api/failure-deep", json(deep.c_str(), 400));
        // Sent in chunks, so no Content-Length announces the 11 bytes of {"a":"123"} and the
        // client has to count them as they arrive.
        server.on("GET", "/api/eleven", [](const auto&, auto& response) {
            response.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
                sink.write("{\"a\":\"123\"}", 11);
                sink.done();
                return true;
            });
        });
        // Whatever follows /api/cookie/ comes back as the Set-Cookie header, slashes included, so
        // a test can write attributes such as Path=/ into its request path.
        server.on("GET", R"(/api/cookie/(.+))",
                  [](const httplib::Request& request, httplib::Response& response) {
                      response.set_header("Set-Cookie", request.matches[1].str());
                      response.set_content(R"({"ok":true})", "application/json");
                  });
        server.start();
        // The endpoint ends in a slash while the POST test expects an Origin equal to
        // server.origin(), so that test also covers dropping the slash.
        account = std::make_unique<Account>(localSetup(server.origin() + "/", home / "private"));
    }

    // An exception from the request passes through, so after a refused cookie the test must read
    // account->cookie itself.
    std::string cookieAfter(const std::string& setCookie) {
        account->request("/api/cookie/" + setCookie);
        return account->cookie;
    }

    // Members are destroyed in reverse order: the account goes first, then the server, and the
    // home folder last, after its users.
    test::TemporaryHome home;
    test::LocalServer server;
    std::unique_ptr<Account> account;
};

TEST(AccountConstruction, AcceptsOnlyTheServiceOriginOrPlainHttpOnTheLoopback) {
    test::TemporaryHome home;
    struct Case {
        const char* endpoint;
        bool accepted;
    };
    for (const Case& c : {Case{"https://service.example", true}, Case{"http://127.0.0.1:1", true},
                          Case{"http://127.0.0.1:65000/", true}, Case{"http://127.0.0.1", true},
                          Case{"http://localhost:8080", false}, Case{"https://127.0.0.1:8080", false},
                          Case{"http://127.0.0.2:8080", false}, Case{"http://service.example", false},
                          Case{"https://service.example.evil", false}, Case{"not a url", false}}) {
        try {
            Account account(localSetup(c.endpoint, home / "private"));
            EXPECT_TRUE(c.accepted) << c.endpoint;
        } catch (const AssistantError& error) {
            EXPECT_FALSE(c.accepted) << c.endpoint;
            EXPECT_EQ(error.message(), "账号服务地址无效");
        }
    }
}

TEST(AccountConstruction, CreatesThePrivateFolderForTheOwnerOnlyAndRefusesALinkedOne) {
    test::TemporaryHome home;
    // The test does not make the parents a and b, so the constructor has to create the whole
    // chain.
    Account account(localSetup("http://127.0.0.1:9", home / "a/b/private"));
    struct stat status {};
    ASSERT_EQ(::stat((home / "a/b/private").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // The link is a parent of the private folder, not the folder itself, so checking only the last
    // part of the path would miss it. The final expectation shows that nothing was created behind
    // the link before the refusal.
    std::filesystem::create_directory(home / "real");
    std::filesystem::create_directory_symlink(home / "real", home / "linked");
    EXPECT_THROW(Account(localSetup("http://127.0.0.1:9", home / "linked/private")), AssistantError);
    EXPECT_FALSE(std::filesystem::exists(home / "real/private"));
}

TEST_F(AccountRequestTest, GetCarriesOnlyTheFixedHeadersAndNoBody) {
    // A body is passed on purpose to show that GET drops it. The new account holds neither cookie
    // nor token yet.
    account->request("/api/echo", "GET", Json{{"ignored", true}});
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), "Ovra-Assistant-Mac/0.6.4");
    for (const char* absent : {"Origin", "X-CSRF-Token", "Content-Type", "Cookie"})
        EXPECT_FALSE(seen[0].has(absent)) << absent;
    EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(AccountRequestTest, PostCarriesOriginTokenCookieAndAtLeastAnEmptyObject) {
    // Sent before the session is set, so seen[0] shows a POST without cookie and token and seen[1]
    // one with both.
    account->request("/api/echo", "POST");
    account->cookie = cookie256;
    account->csrf = "token-1";
    account->request("/api/echo", "POST", Json{{"amount_fen", 600}});
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, "{}");
    EXPECT_EQ(seen[0].header("Origin"), server.origin());
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(seen[0].has("X-CSRF-Token"));
    EXPECT_FALSE(seen[0].has("Cookie"));
    EXPECT_EQ(seen[1].body, R"({"amount_fen":600})");
    EXPECT_EQ(seen[1].header("X-CSRF-Token"), "token-1");
    EXPECT_EQ(seen[1].header("Cookie"), "ovra_session=" + cookie256);
}

// One route and the error it must lead to. `body` is compared only for a PortalFailure, so rows
// with status 0 leave it null.
struct RefusedAnswer {
    std::string path;
    std::string message;
    long status;  // 0: not a PortalFailure
    Json body;
};

class RefusedAnswers : public AccountRequestTest, public ::testing::WithParamInterface<RefusedAnswer> {};

TEST_P(RefusedAnswers, BecomeTheirFixedError) {
    const RefusedAnswer& expected = GetParam();
    try {
        account->request(expected.path);
        ADD_FAILURE() << expected.path << " was accepted";
    } catch (const PortalFailure& failure) {
        EXPECT_EQ(failure.status(), expected.status);
        EXPECT_EQ(failure.message(), expected.message);
        EXPECT_EQ(failure.body(), expected.body);
    } catch (const AssistantError& error) {
        // Getting here means the error was no PortalFailure, which is right only for rows with
        // status 0, even if the message matches.
        EXPECT_EQ(expected.status, 0);
        EXPECT_EQ(error.message(), expected.message);
    }
}

// A 200 answer with an unusable body gives an error without a status, while other statuses give a
// PortalFailure. The redirect must fail as 302, since following it would reach /api/echo and
// succeed. The server's own words are used only from error.message: the flat error keeps its body
// but gets the fixed sentence. Unparsable or too deeply nested failure bodies become an empty
// object.
INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedAnswers,
    ::testing::Values(
        RefusedAnswer{"/api/moved", "请求未完成，请稍后查询原结果", 302, Json::object()},
        RefusedAnswer{"/api/empty-object", "服务器响应不完整", 0, {}},
        RefusedAnswer{"/api/array", "服务器响应不完整", 0, {}},
        RefusedAnswer{"/api/not-json", "服务器响应不完整", 0, {}},
        RefusedAnswer{"/api/failure", "余额不足", 500, Json{{"error", {{"message", "余额不足"}}}}},
        RefusedAnswer{"/api/failure-garbage", "请求未完成，请稍后查询原结果", 500, Json::object()},
        RefusedAnswer{"/api/failure-flat", "请求未完成，请稍后查询原结果", 400,
                      Json{{"error", "plain text"}}},
        RefusedAnswer{"/api/deep", "服务器响应不完整", 0, {}},
        RefusedAnswer{"/api/failure-deep", "请求未完成，请稍后查询原结果", 400, Json::object()}));

TEST_F(AccountRequestTest, SessionCookieMustHaveTheAllowedShape) {
    // This accepted cookie is the baseline that each refusal in the loop must leave in place.
    EXPECT_EQ(cookieAfter("ovra_session=" + cookie256 + "; Path=/; HttpOnly"), cookie256);
    // The last value is well within the length limits, so it is refused for its characters.
    for (const std::string& bad : {cookie19, cookie256 + "A", std::string(30, 'a') + "%21"}) {
        try {
            cookieAfter("ovra_session=" + bad + "; Path=/");
            ADD_FAILURE() << bad << " was accepted";
        } catch (const AssistantError& error) {
            EXPECT_EQ(error.message(), "账号会话格式无效");
            EXPECT_EQ(error.message().find(bad), std::string::npos);
        }
        EXPECT_EQ(account->cookie, cookie256);
    }
}

// The account carries its cookie from one call to the next, so the cases that must leave it alone
// come before the two that replace it.
TEST_F(AccountRequestTest, CookiesThatAreNotANewSessionLeaveItAlone) {
    account->cookie = cookie256;
    EXPECT_EQ(cookieAfter("other=" + std::string(30, 'x')), cookie256);
    EXPECT_EQ(cookieAfter("ovra_session=" + std::string(30, 'x') + "; Domain=elsewhere.example"), cookie256);
    // An empty, expired cookie is how a server asks for deletion. It neither clears the session
    // nor raises the format error.
    EXPECT_EQ(cookieAfter("ovra_session=; Max-Age=0; Path=/"), cookie256);
    EXPECT_EQ(cookieAfter("ovra_session=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/"), cookie256);
    EXPECT_EQ(cookieAfter("ovra_session=" + std::string(30, 'z') + "; Expires=Fri, 01 Jan 2100 00:00:00 GMT"),
              std::string(30, 'z'))
        << "a future date sets the session";
    EXPECT_EQ(cookieAfter("ovra_session=" + std::string(30, 'y') + "; Domain=127.0.0.1"),
              std::string(30, 'y'));
}

TEST_F(AccountRequestTest, LimitCountsUnannouncedBytes) {
    try {
        account->request("/api/eleven", "GET", std::nullopt, 10);
        ADD_FAILURE() << "11 bytes passed a limit of 10";
    } catch (const AssistantError& error) {
        EXPECT_EQ(error.message(), "响应内容超过允许大小");
    }
    // The same 11 bytes pass at a limit of 11, so the limit itself is still allowed.
    EXPECT_EQ(account->request("/api/eleven", "GET", std::nullopt, 11), Json({{"a", "123"}}));
}

class RefusedPaths : public AccountRequestTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(RefusedPaths, NeverReachTheNetwork) {
    try {
        account->request(GetParam(), "POST");
        ADD_FAILURE() << GetParam() << " was sent";
    } catch (const AssistantError& error) {
        EXPECT_EQ(error.message(), "账号请求路径无效");
    }
    // An error raised after sending would look the same above, so the empty record is what proves
    // the path was stopped first.
    EXPECT_TRUE(server.seen().empty());
    // The control: a plain path under /api/ does reach the server.
    account->request("/api/echo", "POST");
    EXPECT_EQ(server.seen().size(), 1u);
}

// /api/../echo starts with the right prefix but resolves to /echo, and the absolute address
// contains /api/echo without starting with it, so neither a plain prefix test nor a search for the
// text would be enough.
INSTANTIATE_TEST_SUITE_P(Paths, RefusedPaths,
                         ::testing::Values("/api/../echo", "/api/echo/..", "/api/echo#x", "/api/echo\\x",
                                           "/other/echo", "api/echo", "http://evil.example/api/echo",
                                           "//evil.example/api/echo", ""));

}  // namespace
}  // namespace ovra
