/*
 * Runs HelperArchiveDownload::save against a local HTTP server whose handler is chosen by the
 * test, then looks at three results: the file at the destination, the ".part" cache beside it, and
 * the counts passed to the progress callback. The fixture derives the release's digest from its
 * own body, so a test makes a bad answer by serving something else. The usual order is to register
 * the handler, start the server, prepare the cache if needed and call save. The parameterized
 * suites feed tables of server answers and of odd cache files through the same fixture.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "Core/Digest.hpp"
#include "Core/NetworkError.hpp"
#include "selfupdate/HelperArchiveDownload.hpp"
#include "tests/support/ConnectProxy.hpp"
#include "tests/support/HttpServer.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Several expectations spell this size out, such as "bytes 0-4999/5000" and "bytes=2500-" for the
// half, so they have to change together with it.
constexpr size_t archiveSize = 5000;

std::string archiveBytes() {
    std::string bytes(archiveSize, '\0');
    for (size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<char>(index * 7 % 251);
    return bytes;
}

// The test decides how a range is answered; the server must not answer it by itself.
void takeOverRanges(const httplib::Request& request) {
    // httplib applies the parsed ranges after the handler has returned, so emptying them here lets
    // the handler's status and body go out as written. The Range header is left in place, and
    // rangeOf can still read it.
    const_cast<httplib::Request&>(request).ranges.clear();
}

// Serves the archive as a well-behaved server does, ranges included.
void serveHonestly(httplib::Server& server, const std::string& body) {
    // The body is captured by copy, so the handler doesn't depend on the caller's string. The
    // ranges stay untouched, which lets httplib cut the content for a resumed download.
    server.Get("/a.zip", [body](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/zip");
    });
}

class HelperArchiveDownloadTest : public testing::Test {
  protected:
    test::TemporaryFolder folder;
    test::HttpServer http;
    std::string body = archiveBytes();
    // The members are initialised in the order of declaration: the folder must come before the
    // destination, and the destination before the cache path built from it.
    std::string destination = folder / "assistant.zip";
    std::string cache = destination + ".part";
    // Guards progress inside the callback, since save may run on another thread, as it does under
    // std::async below. Tests read the vector without the lock, but only after save has returned.
    std::mutex progressMutex;
    std::vector<int64_t> progress;

    MacHelperRelease release() const {
        MacHelperRelease release;
        release.version = "2.4.0";
        release.size = static_cast<int64_t>(archiveSize);
        // Computed from the fixture's body and not from what the server sends, so a test that
        // serves altered bytes meets a release that still describes the right ones.
        release.sha256 = sha256Hex(body);
        release.url = http.url("/a.zip");
        return release;
    }

    void save() {
        HelperArchiveDownload::save(release(), destination, [this](int64_t count) {
            std::lock_guard lock(progressMutex);
            progress.push_back(count);
        });
    }

    // The failure's text, empty on success.
    std::string saveError() {
        try {
            save();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    // Keeps a missing cache apart from an empty one: "(none)" means there is no file, while ""
    // means a file that was created or emptied and holds no bytes.
    std::string cached() const { return fs::exists(cache) ? test::readFile(cache) : std::string("(none)"); }
    std::string rangeOf(size_t request) const {
        const auto requests = http.requests();
        // A request that was not made yields a text of its own, because "" already stands for a
        // request without a Range header. Comparing with "" thus also proves that the request took
        // place.
        if (request >= requests.size()) return "(no request)";
        auto found = requests[request].headers.find("Range");
        return found == requests[request].headers.end() ? "" : found->second;
    }
};

// Sets the environment's proxy for HTTPS for the life of the object.
class HttpsProxySetting {
  public:
    explicit HttpsProxySetting(const std::string& proxy) {
        // Each value is copied into saved_ before its variable is removed, as the pointer from
        // getenv may not outlive that. The no_proxy pair is cleared too, since an entry for the
        // local host could make the download bypass the proxy.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
            ::unsetenv(name);
        }
        ::setenv("https_proxy", proxy.c_str(), 1);
    }
    ~HttpsProxySetting() {
        ::unsetenv("https_proxy");
        // Runs after https_proxy has been removed, so a variable that was unset before the test
        // stays unset, and one that had a value gets it back.
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

  private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

// Behind a proxy HTTPS goes through a tunnel whose own "200 Connection established" comes first.
TEST(HelperArchiveDownloadBehindAProxy, TakesOnlyTheServersAnswer) {
    test::TemporaryFolder folder;
    auto [certificate, key] = test::makeLocalCertificate(folder.path());
    test::HttpServer https(certificate, key);
    const std::string body = archiveBytes();
    serveHonestly(https.server(), body);
    https.start();
    test::ConnectProxy proxy;
    // Declared after the proxy and therefore destroyed before it: the environment is restored
    // while the proxy still exists.
    HttpsProxySetting setting(proxy.url());

    MacHelperRelease release;
    release.version = "2.4.0";
    release.size = static_cast<int64_t>(body.size());
    release.sha256 = sha256Hex(body);
    release.url = https.url("/a.zip");
    const std::string destination = folder / "assistant.zip";
    // The certificate the server presents is itself given as the CA file, so the TLS connection
    // inside the tunnel can be verified without an authority.
    HelperArchiveDownload::save(release, destination, [](int64_t) {}, {.caFile = certificate.string()});
    EXPECT_EQ(test::readFile(destination), body);
    // Without this count the test would also pass if the download had reached the server directly.
    EXPECT_EQ(proxy.tunnels(), 1) << "the download did not go through the proxy";
}

TEST_F(HelperArchiveDownloadTest, AConnectionDroppedHalfWayKeepsTheHalfAndTheNextSaveResumesFromIt) {
    std::atomic<bool> drop{true};
    http.server().Get("/a.zip", [&](const httplib::Request& request, httplib::Response& response) {
        // The first request finds drop set and goes on to the broken answer; the exchange clears
        // it, so the second request gets the archive with httplib handling the range.
        if (!drop.exchange(false)) {
            response.set_content(body, "application/zip");
            return;
        }
        takeOverRanges(request);
        response.set_content_provider(archiveSize, "application/zip",
                                      [&](size_t offset, size_t, httplib::DataSink& sink) {
                                          // The first call writes 2500 bytes from offset 0. The
                                          // next arrives with offset 2500 and returns false, so
                                          // the connection ends although 5000 bytes were
                                          // announced.
                                          if (offset >= archiveSize / 2) return false;
                                          return sink.write(body.data(), archiveSize / 2);
                                      });
    });
    http.start();
    EXPECT_THROW(save(), NetworkError);
    EXPECT_EQ(cached(), body.substr(0, archiveSize / 2));
    EXPECT_FALSE(fs::exists(destination));
    // The cache has to be readable and writable by its owner and by nobody else, that is mode
    // 0600.
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(progress.back(), static_cast<int64_t>(archiveSize / 2));

    // Cleared so that front() belongs to the second save, whose first report has to be the 2500
    // bytes already held and not 0.
    progress.clear();
    save();
    EXPECT_EQ(rangeOf(0), "");
    EXPECT_EQ(rangeOf(1), "bytes=2500-");
    // Offsets and the signed size count bytes of the archive itself, so an encoded body could not
    // be joined to the cached half.
    EXPECT_EQ(http.requests()[1].headers.find("Accept-Encoding")->second, "identity");
    EXPECT_EQ(test::readFile(destination), body);
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_EQ(progress.front(), 2500);
    EXPECT_EQ(progress.back(), static_cast<int64_t>(archiveSize));
}

TEST_F(HelperArchiveDownloadTest, ARangeAnsweredWithTheWholeFileStartsOver) {
    http.server().Get("/a.zip", [&](const httplib::Request& request, httplib::Response& response) {
        takeOverRanges(request);
        response.set_content(body, "application/zip");
    });
    http.start();
    // The cached bytes are deliberately not the archive's. Had the whole file been appended to
    // them, the result would be 6000 bytes with a wrong start, so a correct destination proves
    // that the file was begun again.
    test::writeFile(cache, std::string(1000, 'x'));
    save();
    EXPECT_EQ(rangeOf(0), "bytes=1000-");
    EXPECT_EQ(test::readFile(destination), body);
    ASSERT_GE(progress.size(), 3U);
    // The reports go back from 1000 to 0 when the cached bytes are given up, so a listener has to
    // accept a count that falls.
    EXPECT_EQ(progress[0], 1000);
    EXPECT_EQ(progress[1], 0);
    EXPECT_EQ(progress.back(), static_cast<int64_t>(archiveSize));
}

TEST_F(HelperArchiveDownloadTest, AResumeRangeIsAppendedOnlyWhenItIsExactlyTheMissingPart) {
    std::atomic<int> answer{0};
    // With 1000 bytes cached the missing part is 4000 bytes, from 1000 to 4999. The third row
    // agrees with itself, 3999 bytes for 1000-4998, but leaves the last byte out; the fourth
    // announces the full 4000 and carries 3999.
    const std::vector<std::pair<std::string, std::string>> answers = {
        {"bytes 0-4999/5000", body},                        // the whole file as a range
        {"bytes 1000-4999/5001", body.substr(1000)},        // another total
        {"bytes 1000-4998/5000", body.substr(1000, 3999)},  // short of the end
        {"bytes 1000-4999/5000", body.substr(1000, 3999)},  // length not the missing part
        {"bytes 1000-4999/5000", body.substr(1000)},        // exactly right
    };
    http.server().Get("/a.zip", [&](const httplib::Request& request, httplib::Response& response) {
        takeOverRanges(request);
        // The counter moves on with each request, so the rows match the saves only as long as one
        // save makes one request.
        const auto& [range, content] = answers[static_cast<size_t>(answer++)];
        response.status = 206;
        response.set_header("Content-Range", range);
        response.set_content(content, "application/zip");
    });
    http.start();
    // The bound leaves out the last row, which must succeed. That final save resumes from the
    // cache the fourth refusal left behind, so it also shows that a refused range doesn't spoil
    // the held bytes.
    for (size_t refused = 0; refused + 1 < answers.size(); ++refused) {
        test::writeFile(cache, body.substr(0, 1000));
        EXPECT_EQ(saveError(), "助手更新服务器返回了无效的续传范围") << answers[refused].first;
        EXPECT_EQ(cached(), body.substr(0, 1000));
    }
    EXPECT_EQ(saveError(), "");
    EXPECT_EQ(test::readFile(destination), body);
    for (size_t request = 0; request < answers.size(); ++request) EXPECT_EQ(rangeOf(request), "bytes=1000-");
}

// Stands for any NetworkError, so the table doesn't depend on the wording of such errors. The
// parentheses keep it from being mistaken for a real message.
const char* const networkError = "(a network error)";

struct PlainAnswer {
    const char* name;
    int status;
    const char* header;
    const char* value;
    const char* extra;    // bytes after the archive
    const char* outcome;  // the error's text, networkError, or "" when the archive is saved
};

void PrintTo(const PlainAnswer& answer, std::ostream* stream) {
    *stream << answer.name;
}

// Answers to a request for the whole archive (nothing is cached yet).
class PlainAnswers : public HelperArchiveDownloadTest, public testing::WithParamInterface<PlainAnswer> {};

TEST_P(PlainAnswers, AreSavedOnlyWhenTheyAreTheWholeArchiveAndNothingOfARefusedBodyIsKept) {
    const PlainAnswer& answer = GetParam();
    http.server().Get("/a.zip", [&](const httplib::Request& request, httplib::Response& response) {
        takeOverRanges(request);
        response.status = answer.status;
        // An empty header name in the table means that no extra header is sent.
        if (answer.header[0] != '\0') response.set_header(answer.header, answer.value);
        response.set_content(body + answer.extra, "application/zip");
    });
    // Serves the right archive, so a download that followed the redirect would succeed and be
    // noticed, both by the empty outcome and by a second request.
    http.server().Get("/elsewhere.zip", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/zip");
    });
    http.start();
    std::string outcome;
    // A NetworkError is reduced to the common marker and must not mention HTTP, while an
    // AssistantError is compared by its full text. Any other exception leaves the test body and
    // fails the case.
    try {
        save();
    } catch (const NetworkError& error) {
        outcome = networkError;
        EXPECT_EQ(std::string(error.what()).find("HTTP"), std::string::npos) << error.what();
    } catch (const AssistantError& error) {
        outcome = error.what();
    }
    EXPECT_EQ(outcome, answer.outcome);
    if (outcome.empty()) {
        EXPECT_EQ(test::readFile(destination), body);
    } else {
        // The empty text means that the cache file exists with nothing in it; a missing file would
        // read "(none)".
        EXPECT_EQ(cached(), "");
        EXPECT_FALSE(fs::exists(destination));
    }
    EXPECT_EQ(rangeOf(0), "");
    EXPECT_EQ(http.requests().size(), 1U);
}

// The rows separate two kinds of failure: 429, 500 and 503 have to surface as network errors,
// while 302 and 404 are refusals that name the status. The 206 row carries the complete archive
// and is still refused, because no range was asked for. The names become part of the test names,
// so they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainAnswers,
    testing::Values(PlainAnswer{"identityInAnyLetterCase", 200, "Content-Encoding", "IDENTITY", "", ""},
                    PlainAnswer{"gzip", 200, "Content-Encoding", "gzip", "", "助手更新服务器返回了无效数据"},
                    PlainAnswer{"identityThenGzip", 200, "Content-Encoding", "identity, gzip", "",
                                "助手更新服务器返回了无效数据"},
                    PlainAnswer{"knownLengthOtherThanTheSignedSize", 200, "", "", "!", "助手更新包长度不符"},
                    PlainAnswer{"partialContent", 206, "Content-Range", "bytes 0-4999/5000", "",
                                "助手更新服务器返回了无效的续传范围"},
                    PlainAnswer{"redirect", 302, "Location", "/elsewhere.zip", "",
                                "助手更新下载请求失败（HTTP 302）"},
                    PlainAnswer{"notFound", 404, "", "", "", "助手更新下载请求失败（HTTP 404）"},
                    PlainAnswer{"busy", 503, "", "", "", networkError},
                    PlainAnswer{"rateLimited", 429, "", "", "", networkError},
                    PlainAnswer{"serverError", 500, "", "", "", networkError}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(HelperArchiveDownloadTest, NoByteBeyondTheSignedSizeIsWritten) {
    http.server().Get("/a.zip", [&](const httplib::Request&, httplib::Response& response) {
        // No announced length: the surplus is only seen as it arrives.
        response.set_chunked_content_provider("application/zip", [&](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) return sink.write(body.data(), body.size());
            // At offset 5000 one surplus byte follows, and done() then ends the body properly. The
            // failure is thus caused by the length and not by a broken connection.
            if (offset == archiveSize && sink.write("!", 1)) sink.done();
            return true;
        });
    });
    http.start();
    EXPECT_EQ(saveError(), "助手更新包超过签名长度");
    // The surplus byte is not stored, but the 5000 bytes that came before it stay in the cache.
    EXPECT_EQ(cached(), body);
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(HelperArchiveDownloadTest, AWrongDigestEmptiesTheCacheAndReportsZero) {
    std::string forged = body;
    // Flipping one bit keeps the length at 5000, so the size check passes and the digest alone can
    // refuse the file.
    forged[100] ^= 1;
    http.server().Get("/a.zip", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(forged, "application/zip");
    });
    http.start();
    EXPECT_EQ(saveError(), "助手更新包摘要不符");
    // Bytes with a wrong digest are of no use to a later resume, so the cache is emptied, and the
    // last report goes back to 0 to match.
    EXPECT_EQ(cached(), "");
    EXPECT_EQ(progress.back(), 0);
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(HelperArchiveDownloadTest, ACompleteCacheIsMovedWithoutAnyRequest) {
    // The server runs although no request is expected, so that an unneeded one would be recorded
    // and fail the last check.
    http.start();
    test::writeFile(cache, body);
    save();
    EXPECT_EQ(test::readFile(destination), body);
    EXPECT_TRUE(http.requests().empty());
}

TEST_F(HelperArchiveDownloadTest, AFileOrFolderAlreadyAtTheDestinationIsNotReplaced) {
    serveHonestly(http.server(), body);
    http.start();
    // Returns the code of a std::system_error, or an empty code when save succeeds. Other
    // exceptions pass through and fail the test.
    auto refusal = [&] {
        try {
            save();
        } catch (const std::system_error& error) {
            return error.code();
        }
        return std::error_code();
    };
    // Writing a file below the destination's path makes the destination a folder that isn't empty.
    test::writeFile(fs::path(destination) / "kept", "folder");
    EXPECT_EQ(refusal(), std::errc::file_exists) << "a folder, downloaded";
    EXPECT_EQ(test::readFile(fs::path(destination) / "kept"), "folder");
    EXPECT_EQ(cached(), body);
    fs::remove_all(destination);
    test::writeFile(destination, "file");
    EXPECT_EQ(refusal(), std::errc::file_exists) << "a file, complete cache";
    EXPECT_EQ(test::readFile(destination), "file");
    EXPECT_EQ(cached(), body);
    fs::remove(destination);
    EXPECT_EQ(refusal(), std::error_code()) << "the same cache, with the destination free";
    EXPECT_EQ(test::readFile(destination), body);
    // Three saves share one download: the first fills the cache before it is refused, and the next
    // two find it complete.
    EXPECT_EQ(http.requests().size(), 1u);
}

TEST_F(HelperArchiveDownloadTest, ACacheOfTheFullSizeWithAnotherDigestOrLongerIsFetchedAgainWithoutARange) {
    serveHonestly(http.server(), body);
    http.start();
    std::string wrong = body;
    wrong[0] ^= 1;
    // The first stale cache has the right 5000 bytes of length but one changed bit; the second
    // begins with the correct archive and is 5004 bytes long. Neither can be completed by a range,
    // so both are fetched from the start.
    for (const std::string& stale : {wrong, body + "tail"}) {
        // The first round leaves an archive here, and save doesn't replace an existing file.
        fs::remove(destination);
        test::writeFile(cache, stale);
        save();
        EXPECT_EQ(test::readFile(destination), body);
    }
    EXPECT_EQ(rangeOf(0), "");
    EXPECT_EQ(rangeOf(1), "");
}

TEST_F(HelperArchiveDownloadTest, ProgressIsThrottledButTheFinalCountIsAlwaysReported) {
    http.server().Get("/a.zip", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            archiveSize, "application/zip", [&](size_t offset, size_t, httplib::DataSink& sink) {
                // Hands over at most 50 bytes per call, so the 5000 bytes take 100 writes. The
                // limit of six reports below would be exceeded if each small piece led to one.
                return sink.write(body.data() + offset, std::min<size_t>(50, archiveSize - offset));
            });
    });
    http.start();
    save();
    ASSERT_GE(progress.size(), 3U);
    EXPECT_LE(progress.size(), 6U);
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), static_cast<int64_t>(archiveSize));
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(HelperArchiveDownloadTest, ASecondSaveOfTheSameArchiveFailsAtOnceWhileTheFirstRuns) {
    std::promise<void> letGo;
    // A shared future can be copied into the handler, which may be copied itself; a plain
    // std::future could not be captured that way.
    std::shared_future<void> released = letGo.get_future().share();
    std::promise<void> started;
    http.server().Get("/a.zip", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(archiveSize, "application/zip",
                                      [&, released](size_t offset, size_t, httplib::DataSink& sink) {
                                          if (offset == 0) {
                                              // A promise can be fulfilled only once, so this
                                              // relies on a single request reaching the server.
                                              // The second save must fail before it sends one.
                                              started.set_value();
                                              // Bounded, so that a failed case still ends.
                                              released.wait_for(60s);
                                          }
                                          return sink.write(body.data() + offset, archiveSize - offset);
                                      });
    });
    http.start();
    auto first = std::async(std::launch::async, [this] { return saveError(); });
    const bool reached = started.get_future().wait_for(60s) == std::future_status::ready;
    std::string second;
    try {
        // Passes no progress callback, so the two saves don't write to the fixture's vector at the
        // same time.
        if (reached) HelperArchiveDownload::save(release(), destination, {});
    } catch (const AssistantError& error) {
        second = error.what();
    }
    // Released before the first ASSERT: a failing ASSERT leaves the function, and the destructor
    // of the future from std::async waits for its task, which would then sit in the handler until
    // the time limit.
    letGo.set_value();
    ASSERT_TRUE(reached) << "the first save did not reach the server within 60 s";
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready) << "the first save did not end";
    EXPECT_EQ(second, "助手更新缓存不可用");
    EXPECT_EQ(first.get(), "");
    EXPECT_EQ(test::readFile(destination), body);
    EXPECT_EQ(http.requests().size(), 1U);
}

struct HostileCache {
    const char* name;
    std::function<void(const std::string& cache, const fs::path& folder)> make;
    const char* message;  // empty: accepted
};

void PrintTo(const HostileCache& hostile, std::ostream* stream) {
    *stream << hostile.name;
}

class HostileCaches : public HelperArchiveDownloadTest, public testing::WithParamInterface<HostileCache> {};

TEST_P(HostileCaches, OnlyAPrivateRegularFileOfOneLinkIsUsed) {
    serveHonestly(http.server(), body);
    http.start();
    GetParam().make(cache, folder.path());
    const std::string error = saveError();
    // Compares only the beginning, so a message may go on, for example with a path after its
    // colon. For the accepted row this compares two empty texts, and the next line makes the real
    // check.
    EXPECT_EQ(error.substr(0, std::string(GetParam().message).size()), GetParam().message);
    EXPECT_EQ(error.empty(), GetParam().message[0] == '\0') << error;
    if (error.empty()) {
        EXPECT_EQ(test::readFile(destination), body);
        EXPECT_EQ(rangeOf(0), "bytes=10-");
    } else {
        // The refusal must come before the network is used, so a bad cache costs no request.
        EXPECT_TRUE(http.requests().empty());
        // For the two links this is the very file the cache path leads to, so the check shows that
        // nothing was written through the link.
        EXPECT_EQ(test::readFile(folder.path() / "elsewhere"), "kept");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileCaches,
                         testing::Values(HostileCache{"fifo",
                                                      [](const std::string& cache, const fs::path& folder) {
                                                          test::writeFile(folder / "elsewhere", "kept");
                                                          // A plain blocking open of a FIFO waits for the
                                                          // other end, so a download that opened the path
                                                          // carelessly would hang here instead of failing.
                                                          ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
                                                      },
                                                      "助手更新缓存不可用"},
                                         HostileCache{"hardLink",
                                                      [](const std::string& cache, const fs::path& folder) {
                                                          test::writeFile(folder / "elsewhere", "kept");
                                                          fs::create_hard_link(folder / "elsewhere", cache);
                                                      },
                                                      "助手更新缓存不可用"},
                                         HostileCache{"symbolicLink",
                                                      [](const std::string& cache, const fs::path& folder) {
                                                          test::writeFile(folder / "elsewhere", "kept");
                                                          fs::create_symlink(folder / "elsewhere", cache);
                                                      },
                                                      "安装路径包含符号链接，已停止："},
                                         HostileCache{"folder",
                                                      [](const std::string& cache, const fs::path& folder) {
                                                          test::writeFile(folder / "elsewhere", "kept");
                                                          fs::create_directory(cache);
                                                      },
                                                      "无法打开助手更新缓存"},
                                         HostileCache{"openToOthers",
                                                      [](const std::string& cache, const fs::path&) {
                                                          // The single accepted row: a regular file with all
                                                          // permission bits set, holding the first 10 bytes of
                                                          // the archive. The download resumes from it, hence
                                                          // "bytes=10-" in the test. It makes no "elsewhere"
                                                          // file because only refused rows look for one.
                                                          test::writeFile(cache, archiveBytes().substr(0, 10),
                                                                          fs::perms::all);
                                                      },
                                                      ""}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(HelperFileHash, IsTheSha256OfTheContentAndThrowsForAMissingFile) {
    test::TemporaryFolder folder;
    test::writeFile(folder.path() / "file", "abc");
    // The expected value is the well-known SHA-256 example for the three bytes "abc", so the check
    // doesn't lean on the project's own sha256Hex.
    EXPECT_EQ(helperFileHash(folder / "file"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_THROW(helperFileHash(folder / "missing"), std::system_error);
}

}  // namespace
}  // namespace ovra
