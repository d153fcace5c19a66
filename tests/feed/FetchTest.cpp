/*
 * Runs NetworkTransport against real local servers and checks what a download returns, refuses and
 * sends. A test registers its handlers, starts the server and calls the fetch helper, which
 * gathers the body, the progress fractions and the text of an AssistantError into one Recorded
 * value. NetworkError passes through that helper, so the tests can tell a failed connection from a
 * refusal that has its own message. Where the request itself matters, the list kept by the test
 * server is read afterwards.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "Core/NetworkError.hpp"
#include "feed/Fetch.hpp"
#include "platform/UniqueFd.hpp"
#include "tests/support/HttpServer.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

using namespace std::chrono_literals;

const std::string tooLarge = "下载内容超过允许大小";

// A fetch that records every reported fraction.
struct Recorded {
    // Kept even when the fetch fails, so a test can see how much was accepted before the refusal.
    std::vector<double> fractions;
    std::string body;
    std::string message;  // the AssistantError's text, empty when the body came back
};

// Builds a new NetworkTransport on each call, so nothing held inside one instance carries over to
// the next fetch. Only AssistantError is turned into text; anything else, NetworkError included,
// reaches the caller. On a refusal the body stays empty, because the assignment happens only once
// get returns.
Recorded fetch(const std::string& url, int64_t limit, FetchSettings settings = {}) {
    Recorded recorded;
    try {
        recorded.body = NetworkTransport(std::move(settings)).get(url, limit, [&](double fraction) {
            recorded.fractions.push_back(fraction);
        });
    } catch (const AssistantError& error) {
        recorded.message = error.what();
    }
    return recorded;
}

class FetchTest : public testing::Test {
  protected:
    test::HttpServer http;
};

TEST_F(FetchTest, BodyOfExactlyTheLimitIsReturnedWithProgress) {
    std::string body(100000, 'b');
    http.server().Get("/feed", [&](const httplib::Request&, httplib::Response& response) {
        // Offered on both answers so that the second request would carry it if cookies were
        // stored; the header checks below expect none.
        response.set_header("Set-Cookie", "session=abc; Path=/");
        response.set_content(body, "application/octet-stream");
    });
    http.start();
    Recorded first = fetch(http.url("/feed"), 100000);
    EXPECT_EQ(first.message, "");
    EXPECT_EQ(first.body, body);
    ASSERT_FALSE(first.fractions.empty());
    // set_content announces the length, so the fraction can reach exactly 1 with the last byte.
    EXPECT_DOUBLE_EQ(first.fractions.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(first.fractions.begin(), first.fractions.end()));
    EXPECT_EQ(fetch(http.url("/feed"), 100000).body, body);

    auto requests = http.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        auto cache = request.headers.find("Cache-Control");
        // An assertion, not an expectation: the next line dereferences the iterator.
        ASSERT_NE(cache, request.headers.end());
        EXPECT_EQ(cache->second, "no-cache");
        EXPECT_EQ(request.headers.count("Cookie"), 0u);
        EXPECT_EQ(request.headers.count("Accept-Encoding"), 0u);
    }
}

// The body is one byte over the limit and its length is in the headers, so the refusal needs no
// data. The empty list of fractions shows that no byte was accepted first.
TEST_F(FetchTest, AnnouncedLengthOverTheLimitIsRefusedBeforeAnyBodyByte) {
    http.server().Get("/big", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(100001, 'b'), "application/octet-stream");
    });
    http.start();
    Recorded recorded = fetch(http.url("/big"), 100000);
    EXPECT_EQ(recorded.message, tooLarge);
    EXPECT_TRUE(recorded.fractions.empty());
}

// A chunked answer has no length to check up front, so the limit has to be applied while the bytes
// arrive. The provider sends 5, 5 and 1 bytes at offsets 0, 5 and 10. All 11 fit a limit of 11;
// with a limit of 10 the last single byte is the one too many.
TEST_F(FetchTest, UnannouncedBodyIsCutAtTheFirstChunkOverTheLimit) {
    http.server().Get("/stream", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
                if (offset >= 11) {
                    sink.done();
                    return true;
                }
                // The pause gives each write time to arrive by itself instead of merging with the
                // next one.
                std::this_thread::sleep_for(20ms);
                return sink.write(offset < 10 ? "12345" : "X", offset < 10 ? 5 : 1);
            });
    });
    http.start();
    Recorded withinLimit = fetch(http.url("/stream"), 11);
    EXPECT_EQ(withinLimit.message, "");
    EXPECT_EQ(withinLimit.body, "1234512345X");
    EXPECT_FALSE(withinLimit.fractions.empty());
    // Without an announced length there is no total to divide by, so each report is 0.
    for (double fraction : withinLimit.fractions) EXPECT_EQ(fraction, 0.0);

    Recorded overLimit = fetch(http.url("/stream"), 10);
    EXPECT_EQ(overLimit.message, tooLarge);
    // Progress only for bytes that were kept: at most the two chunks within the limit.
    EXPECT_LE(overLimit.fractions.size(), 2u);
}

TEST_F(FetchTest, RedirectIsTheAnswerAndItsTargetIsNeverRequested) {
    http.server().Get("/moved", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(http.url("/target"), 302);
    });
    http.server().Get("/target", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("target", "text/plain");
    });
    http.start();
    EXPECT_EQ(fetch(http.url("/moved"), 1000).message, "更新服务暂时不可用（HTTP 302），请稍后重试");
    // The message alone would not prove it: the server's own list shows that the target was not
    // asked for.
    for (const auto& request : http.requests()) EXPECT_NE(request.path, "/target");
}

TEST_F(FetchTest, StatusesOtherThan200HaveTheirMessages) {
    http.server().Get("/error", [](const httplib::Request&, httplib::Response& response) {
        response.status = 500;
        response.set_content("oops", "text/plain");
    });
    http.start();
    // No handler is registered for this path, so httplib answers 404, which has a message of its
    // own apart from other statuses.
    EXPECT_EQ(fetch(http.url("/missing"), 1000).message, "官网尚未发布插件更新。你仍可安装随附的插件包。");
    // The assistant's own feed is not the plug-in's: the bundled plug-in is no answer to it.
    EXPECT_EQ(fetch(http.url("/plugin-updates/macos/helper/stable.json"), 1000).message,
              "官网尚未发布助手更新。");
    EXPECT_EQ(fetch(http.url("/error"), 1000).message, "更新服务暂时不可用（HTTP 500），请稍后重试");
}

TEST_F(FetchTest, EncodedBodiesAreReturnedAsSent) {
    // Starts like gzip data but does not decompress, so a client that tried to decode it could not
    // return these bytes. The length 11 is given because the fourth byte is zero and would end a
    // plain C string.
    std::string bytes("\x1f\x8b\x08\x00garbage", 11);
    http.server().Get("/encoded", [&](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Encoding", "gzip");
        response.set_content(bytes, "application/octet-stream");
    });
    http.start();
    EXPECT_EQ(fetch(http.url("/encoded"), 1000).body, bytes);
}

// The handler waits longer than either limit, and the two limits end differently. One second
// without data is a NetworkError, while running past the overall 300 ms is an AssistantError with
// its own text.
TEST_F(FetchTest, SilentServerEndsWithTheTransportError) {
    http.server().Get("/silent", [](const httplib::Request&, httplib::Response& response) {
        std::this_thread::sleep_for(2500ms);
        response.set_content("late", "text/plain");
    });
    http.start();
    FetchSettings settings;
    settings.idle = 1000ms;
    EXPECT_THROW(fetch(http.url("/silent"), 1000, settings), NetworkError);
    // Puts the idle limit back to its default, so only the overall one can fire next.
    settings = {};
    settings.overall = 300ms;
    EXPECT_EQ(fetch(http.url("/silent"), 1000, settings).message, "下载超时，请重试");
}

TEST(FetchFailure, RefusedConnectionIsANetworkError) {
    // A port held by a socket that never listens: no other test's server can take it meanwhile.
    const UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the size of the buffer, so it must be set before the call.
    socklen_t length = sizeof address;
    // The port is still zero here, which lets the kernel choose a free one; getsockname then tells
    // which.
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_THROW(fetch("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/feed", 1000),
                 NetworkError);
}

// The same server is asked twice. The first fetch fails without the extra authority, the second
// succeeds once the server's own certificate is given as the CA file, so the first failure comes
// from trust and not from a broken server.
TEST(FetchTls, TrustsOnlyTheGivenCertificateAuthority) {
    test::TemporaryFolder folder;
    auto [certificate, key] = test::makeLocalCertificate(folder.path());
    test::HttpServer https(certificate, key);
    https.server().Get("/feed", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("signed", "application/json");
    });
    https.start();
    EXPECT_THROW(fetch(https.url("/feed"), 1000), NetworkError);
    FetchSettings settings;
    settings.caFile = certificate.string();
    EXPECT_EQ(fetch(https.url("/feed"), 1000, settings).body, "signed");
}

}  // namespace
}  // namespace ovra
