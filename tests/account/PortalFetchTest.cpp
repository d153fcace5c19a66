/*
 * Checks PortalFetch, which sends one request and returns the response head, the body or a file
 * holding it, and a digest. A LocalServer offers routes that answer plainly, in chunks, with a
 * redirect or not at all, and its record shows what was really requested. The tests cover the size
 * limit, the private download file, the time limits and the kind of error each failure ends in.
 * Two small functions, for clamping timeouts and for reading a status line, are tested without a
 * server.
 */
#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Core/AssistantError.hpp"
#include "Core/Digest.hpp"
#include "Core/NetworkError.hpp"
#include "account/PortalFetch.hpp"
#include "tests/account/LocalServer.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

using namespace std::chrono_literals;

const std::string tooLarge = "响应内容超过允许大小";
const std::string timedOut = "请求超时；请先查询原请求结果，不要重复提交";

// Streams `body` without an announced length.
void chunked(httplib::Response& response, std::string body) {
    // httplib calls the provider after the route's handler has returned, so the lambda keeps its
    // own copy of `body`.
    response.set_chunked_content_provider("application/octet-stream",
                                          [body](size_t, httplib::DataSink& sink) {
                                              sink.write(body.data(), body.size());
                                              // Ends the chunked body; returning true without it
                                              // would make httplib call the provider again.
                                              sink.done();
                                              return true;
                                          });
}

class PortalFetchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.on("GET", "/plain",
                  [](const auto&, auto& response) { response.set_content("hello", "text/plain"); });
        server.on("GET", "/eleven",
                  [](const auto&, auto& response) { response.set_content("01234567890", "text/plain"); });
        server.on("GET", "/eleven-unannounced",
                  [](const auto&, auto& response) { chunked(response, "01234567890"); });
        server.on("GET", "/ten-unannounced",
                  [](const auto&, auto& response) { chunked(response, "0123456789"); });
        server.on("GET", "/moved", [](const auto&, auto& response) { response.set_redirect("/plain"); });
        server.on("GET", "/stall", [this](const auto&, auto&) { server.stall(); });
        server.on("GET", "/stall-body", [this](const auto&, auto& response) {
            // The first call, at offset 0, sends five bytes. The next one, at offset 5, hangs in
            // stall(), and false then breaks the response off. The client thus sees a good head
            // and the start of a body that never ends.
            response.set_chunked_content_provider("text/plain",
                                                  [this](size_t offset, httplib::DataSink& sink) {
                                                      if (offset == 0) return sink.write("start", 5);
                                                      server.stall();
                                                      return false;
                                                  });
        });
        // Comes last, because start() adds the catch-all 404 routes, which would otherwise be
        // matched before these.
        server.start();
    }

    PortalRequest get(const std::string& path) {
        PortalRequest request;
        request.url = server.origin() + path;
        return request;
    }

    test::LocalServer server;
};

// The overall limit is kept within 1 to 310 seconds. From that the idle limit is capped at 30 and
// the resource limit at 300: a timeout of 45 gives 45, 30 and 45, and 305 gives 305, 30 and 300.
// Zero and negative values become 1 throughout.
TEST(ClampedTimeouts, KeepEveryLimitInsideItsBounds) {
    struct Case {
        double timeout, overall, request, resource;
    };
    for (const Case& c : {Case{0, 1, 1, 1}, Case{-5, 1, 1, 1}, Case{1, 1, 1, 1}, Case{45, 45, 30, 45},
                          Case{305, 305, 30, 300}, Case{310, 310, 30, 300}, Case{1000, 310, 30, 300}}) {
        const FetchTimeouts timeouts = clampedTimeouts(c.timeout);
        EXPECT_EQ(timeouts.overall, c.overall) << c.timeout;
        EXPECT_EQ(timeouts.request, c.request) << c.timeout;
        EXPECT_EQ(timeouts.resource, c.resource) << c.timeout;
    }
}

// Each line sits in a heap block of exactly its length, as libcurl may hand it over: a read past its end
// is an AddressSanitizer error.
TEST(StatusLineCode, ReadsOnlyTheLinesOwnBytes) {
    struct Case {
        std::string line;
        long status;
    };
    // The code is read from the digits after the first space, up to the first other character or
    // the end of the line. "HTTP/1.1 20" therefore gives 20, and a line without digits in that
    // place gives 0.
    for (const Case& c : {Case{"HTTP/1.1 200 OK\r\n", 200}, Case{"HTTP/2 404 \r\n", 404}, Case{"HTTP/1.1 503", 503},
                          Case{"HTTP/1.1 20", 20}, Case{"HTTP/1.1 ", 0}, Case{"HTTP/1.1", 0},
                          Case{"HTTP/1.1 OK\r\n", 0}}) {
        // Exactly as long as the line, with no terminating zero, so code that relied on one would
        // read past the block.
        const auto bytes = std::make_unique<char[]>(c.line.size());
        std::copy(c.line.begin(), c.line.end(), bytes.get());
        EXPECT_EQ(statusLineCode(std::string_view(bytes.get(), c.line.size())), c.status) << c.line;
    }
}

TEST_F(PortalFetchTest, ReturnsBodyHeadAndDigest) {
    const FetchResult result = PortalFetch(100).send(get("/plain"));
    EXPECT_EQ(result.data, "hello");
    EXPECT_EQ(result.response.status, 200);
    // The digest is that of the body alone, in the form sha256Hex gives.
    EXPECT_EQ(result.digest, sha256Hex("hello"));
    EXPECT_NE(std::find(result.response.headers.begin(), result.response.headers.end(),
                        std::pair<std::string, std::string>("Content-Type", "text/plain")),
              result.response.headers.end());
}

// The 302 itself is returned. A single recorded request shows that /plain was not fetched behind
// the caller's back.
TEST_F(PortalFetchTest, RedirectIsTheAnswerNotFollowed) {
    const FetchResult result = PortalFetch(100).send(get("/moved"));
    EXPECT_EQ(result.response.status, 302);
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].path, "/moved");
}

// Both bodies have eleven bytes against a limit of ten. One announces its length; the other is
// chunked, so it can be caught only by counting bytes as they arrive.
TEST_F(PortalFetchTest, RefusesBodiesAboveTheLimitAnnouncedOrNot) {
    for (const char* path : {"/eleven", "/eleven-unannounced"}) {
        try {
            PortalFetch(10).send(get(path));
            ADD_FAILURE() << path << " was accepted";
        } catch (const AssistantError& error) {
            EXPECT_EQ(error.message(), tooLarge) << path;
        }
    }
    // The limit is inclusive: ten bytes pass a limit of 10, and eleven pass a limit of 11.
    EXPECT_EQ(PortalFetch(10).send(get("/ten-unannounced")).data, "0123456789");
    EXPECT_EQ(PortalFetch(11).send(get("/eleven")).data, "01234567890");
}

TEST_F(PortalFetchTest, StreamsTheBodyIntoANewPrivateFile) {
    test::TemporaryFolder folder;
    const std::string file = folder / "download";
    const FetchResult result = PortalFetch(100, file).send(get("/plain"));
    // With a destination file the body is not returned in memory as well, but the digest is still
    // computed from it.
    EXPECT_TRUE(result.data.empty());
    EXPECT_EQ(result.digest, sha256Hex("hello"));
    EXPECT_EQ(test::readFile(file), "hello");
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask keeps the permission bits: the owner may read and write, and nobody else has
    // access.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(PortalFetchTest, OversizedBodyNeverReachesTheFileBeyondTheLimit) {
    test::TemporaryFolder folder;
    const std::string file = folder / "download";
    EXPECT_THROW(PortalFetch(10, file).send(get("/eleven-unannounced")), AssistantError);
    // file_size throws if the file is missing, so this also shows that a failed download leaves
    // its file in place. Removing it is up to the caller.
    EXPECT_LE(std::filesystem::file_size(file), 10u);
}

TEST_F(PortalFetchTest, RefusesAnExistingOrLinkedDestinationBeforeAnyRequest) {
    test::TemporaryFolder folder;
    test::writeFile(folder / "existing", "keep");
    // The link points to a name that does not exist. Opening through it would create that file,
    // which the check of "elsewhere" below would reveal.
    std::filesystem::create_symlink(folder / "elsewhere", folder / "link");
    for (const char* name : {"existing", "link"}) {
        try {
            PortalFetch(100, folder / name).send(get("/plain"));
            ADD_FAILURE() << name << " was used";
        } catch (const AssistantError& error) {
            EXPECT_EQ(error.message(), "无法建立下载临时文件");
        }
    }
    EXPECT_EQ(test::readFile(folder / "existing"), "keep");
    EXPECT_FALSE(std::filesystem::exists(folder / "elsewhere"));
    // The destination is opened before anything is sent, so a refused name costs the service no
    // request.
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(PortalFetchTest, StallingServerEndsInTheTimeoutMessage) {
    // One second of budget lasts 5 ms here: the idle limit of 30 s becomes 150 ms.
    for (const char* path : {"/stall", "/stall-body"}) {
        try {
            PortalFetch(100, std::nullopt, PortalConfiguration{5ms}).send(get(path));
            ADD_FAILURE() << path << " completed";
        } catch (const AssistantError& error) {
            EXPECT_EQ(error.message(), timedOut) << path;
        }
    }
}

// A failed connection must surface as NetworkError, unlike the size, timeout and file failures
// above, which arrive as AssistantError with a fixed message.
TEST_F(PortalFetchTest, TransportFailureKeepsTheTransportsOwnError) {
    int port = 0;
    {
        // The server lives just for this block. Its destructor closes the socket, which leaves a
        // port number that was valid a moment ago and now has no listener.
        test::LocalServer closed;
        closed.start();
        port = closed.port();
    }
    PortalRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/plain";
    EXPECT_THROW(PortalFetch(100).send(request), NetworkError);
}

}  // namespace
}  // namespace ovra
