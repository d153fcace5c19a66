/*
 * Checks how finished works reach the user: the identity of a deliverable file, its download to
 * disk, the history list, and pictures that arrive inline or by link. An artifact is a JSON object
 * with kind, path, digest and size, which is checked before a request goes out and then compared
 * with what arrives. The first groups use plain functions or a local server that can misbehave,
 * and the last one runs the same calls against the demo service. Tests look at the files left on
 * disk and the requests the server saw as well as at the error text.
 */
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "Core/Digest.hpp"
#include "DemoImages.hpp"
#include "DemoService.hpp"
#include "account/Account.hpp"
#include "account/Works.hpp"
#include "tests/account/LocalServer.hpp"
#include "tests/account/SignedIn.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

// The lengths are given explicitly because a plain literal would end at its first zero byte. PSD
// and PSB differ just in the version, 1 or 2, and both bodies are 206 bytes long.
const std::string psdBody = std::string("8BPS\x00\x01", 6) + std::string(200, 'p');
const std::string psbBody = std::string("8BPS\x00\x02", 6) + std::string(200, 'p');
// 108 bytes, a multiple of three, so its base64 form is 144 characters without padding and can be
// extended by further groups.
const std::string pngBody = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'n');

// Temporary download files left in `folder`.
int temporariesIn(const fs::path& folder) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // Both the prefix and the suffix must match, so the saved file itself is not counted.
        count += name.starts_with(".ovra-") && name.ends_with(".download");
    }
    return count;
}

// Builds an artifact whose fields all agree with `body`. Tests then spoil one of them, so that a
// refusal can be traced to that field.
Json artifactFor(const std::string& id, const std::string& kind, const std::string& body) {
    return {{"kind", kind},
            {"download_path", "/api/history/psd/" + id + "/artifacts/" + kind},
            {"sha256", sha256Hex(body)},
            {"bytes", body.size()}};
}

// -- Artifact identity -------------------------------------------------------------------------------------

struct Identity {
    // Names the case in the test list, so it has to be unique in the suite and made of letters and
    // digits.
    const char* name;
    std::function<void(Json&)> change;
    bool accepted;
};

void PrintTo(const Identity& identity, std::ostream* out) {
    *out << identity.name;
}

class ArtifactIdentity : public ::testing::TestWithParam<Identity> {};

// artifactPath() gets no account, so its verdict rests on the artifact alone.
TEST_P(ArtifactIdentity, IsCheckedBeforeAnyDownload) {
    Json artifact = artifactFor("work-3", "psd", psdBody);
    GetParam().change(artifact);
    if (GetParam().accepted) {
        EXPECT_EQ(artifactPath(artifact), text(artifact, "download_path"));
    } else {
        // The message is the same for each broken field. What tells the cases apart is the one
        // change made to a valid artifact.
        EXPECT_EQ(test::errorOf([&] { artifactPath(artifact); }), "交付文件身份无效");
    }
}

// Kind and path have to agree, so both change together. Otherwise the size cases for previews
// would be refused because of the path.
void asPreview(Json& artifact) {
    artifact["kind"] = "preview";
    artifact["download_path"] = "/api/history/psd/work-3/artifacts/preview";
}

// The limits are inclusive: 1024 * 1024 * 1024 = 1073741824 bytes for a PSD and 80 * 1024 * 1024 =
// 83886080 for a preview, and one byte more is refused. The size must be a positive whole JSON
// number, so 10.5, 0, text and true fail. A digest may be in upper case but needs 64 hex digits.
// The path has to match as a whole, which excludes a trailing line break and steps out of the
// works folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArtifactIdentity,
    ::testing::Values(
        Identity{"PsdAtOneGiB", [](Json& a) { a["bytes"] = 1073741824; }, true},
        Identity{"PsdAboveOneGiB", [](Json& a) { a["bytes"] = 1073741825; }, false},
        Identity{"PreviewAt80MiB",
                 [](Json& a) {
                     asPreview(a);
                     a["bytes"] = 83886080;
                 },
                 true},
        Identity{"PreviewAbove80MiB",
                 [](Json& a) {
                     asPreview(a);
                     a["bytes"] = 83886081;
                 },
                 false},
        Identity{"FractionalSize", [](Json& a) { a["bytes"] = 10.5; }, false},
        Identity{"ZeroSize", [](Json& a) { a["bytes"] = 0; }, false},
        Identity{"SizeAsText", [](Json& a) { a["bytes"] = "206"; }, false},
        Identity{"SizeAsBoolean", [](Json& a) { a["bytes"] = true; }, false},
        Identity{"UpperCaseDigest", [](Json& a) { a["sha256"] = std::string(64, 'A'); }, true},
        Identity{"ShortDigest", [](Json& a) { a["sha256"] = std::string(63, 'a'); }, false},
        Identity{"DigestNotHex", [](Json& a) { a["sha256"] = std::string(63, 'a') + "g"; }, false},
        Identity{"PsdPathEndingInPreview",
                 [](Json& a) { a["download_path"] = "/api/history/psd/work-3/artifacts/preview"; }, false},
        Identity{"PathWithTrailingLine",
                 [](Json& a) { a["download_path"] = "/api/history/psd/work-3/artifacts/psd\n"; }, false},
        Identity{"PathLeavingTheWorks",
                 [](Json& a) { a["download_path"] = "/api/history/psd/../../me/artifacts/psd"; }, false},
        Identity{"OtherKind", [](Json& a) { a["kind"] = "zip"; }, false},
        Identity{"NotAnObject", [](Json& a) { a = Json::array({a}); }, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(CheckedID, AcceptsOnlyTheIdAlphabetUpTo128Characters) {
    EXPECT_EQ(checkedID("work_3-A"), "work_3-A");
    EXPECT_EQ(checkedID(std::string(128, 'a')), std::string(128, 'a'));
    // The length limit is met by one character too many and by none at all. The dot and the slash
    // matter because the IDs become parts of paths.
    for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a/b"),
                                   std::string("a.b"), std::string("abc\n"), std::string("作品")})
        EXPECT_EQ(test::errorOf([&] { checkedID(bad); }), "记录编号无效") << bad;
}

// -- Downloads against a server that misbehaves
// --------------------------------------------------------------

class ArtifactDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        // The returned handler holds its own copy of `body`, since it runs long after this call.
        // The `type` pointer stays valid because string literals are passed.
        auto serve = [](const std::string& body, const char* type) {
            return [body, type](const httplib::Request&, httplib::Response& response) {
                response.set_content(body, type);
            };
        };
        server.on("GET", "/api/history/psd/good/artifacts/psd", serve(psdBody, "image/vnd.adobe.photoshop"));
        server.on("GET", "/api/history/psd/psb/artifacts/psd", serve(psbBody, "image/vnd.adobe.photoshop"));
        server.on("GET", "/api/history/psd/good/artifacts/preview", serve(pngBody, "image/png"));
        server.on("GET", "/api/history/psd/notpng/artifacts/preview", serve(psdBody, "image/png"));
        // The target of the redirect would deliver the right file, so following it would go
        // unnoticed by the digest check.
        server.on("GET", "/api/history/psd/moved/artifacts/psd", [](const auto&, auto& response) {
            response.set_redirect("/api/history/psd/good/artifacts/psd");
        });
        server.start();
        account = test::localAccount(server.origin(), home / "private");
        test::pretendSignedIn(*account);
        fs::create_directories(folder);
        // The destination already has content, so a test can tell a replaced file from one left
        // alone.
        test::writeFile(destination, "old");
    }

    test::TemporaryHome home;
    test::LocalServer server;
    std::unique_ptr<Account> account;
    // `folder` is built from `home` and `destination` from `folder`, so these members must stay in
    // this order.
    fs::path folder = home.path() / "Desktop";
    fs::path destination = folder / "work.psd";
};

TEST_F(ArtifactDownload, SavesTheVerifiedFileOverTheOldOneWithOnlyTheSessionCookie) {
    account->downloadArtifact(artifactFor("good", "psd", psdBody), destination);
    EXPECT_EQ(test::readFile(destination), psdBody);
    account->downloadArtifact(artifactFor("good", "preview", pngBody), folder / "preview.png");
    EXPECT_EQ(test::readFile(folder / "preview.png"), pngBody);
    // The download goes through a temporary file in the destination folder, which must be gone
    // after a success too.
    EXPECT_EQ(temporariesIn(folder), 0);

    const auto seen = server.seen();
    // ASSERT stops the test here if the count is wrong, so the index below stays in range.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Cookie"), "ovra_session=" + account->cookie);
    // The cookie is all the service needs for a file, so these headers must not go along with it.
    for (const char* absent : {"Accept", "User-Agent", "Origin", "X-CSRF-Token"})
        EXPECT_FALSE(seen[0].has(absent)) << absent;
}

struct Fault {
    const char* name;
    Json artifact;
    const char* message;
};

void PrintTo(const Fault& fault, std::ostream* out) {
    *out << fault.name;
}

class DownloadFaults : public ArtifactDownload, public ::testing::WithParamInterface<Fault> {};

// A failed download must give its own message, leave the earlier file as it was and clean up after
// itself.
TEST_P(DownloadFaults, LeaveTheDestinationAsItWasAndNoTemporaryFile) {
    EXPECT_EQ(test::errorOf([&] { account->downloadArtifact(GetParam().artifact, destination); }),
              GetParam().message);
    EXPECT_EQ(test::readFile(destination), "old");
    EXPECT_EQ(temporariesIn(folder), 0);
}

// Takes the artifact by value, so the change stays in this copy. withDigest() works in the same
// way.
Json withSize(Json artifact, size_t bytes) {
    artifact["bytes"] = bytes;
    return artifact;
}

Json withDigest(Json artifact, const std::string& digest) {
    artifact["sha256"] = digest;
    return artifact;
}

// A missing file, a redirect, a wrong digest and a short body share one message. A body longer
// than declared has another, because the declared size also limits the response: with 205
// declared, the 206 bytes go over it. In the last two cases size and digest are right, so the
// refusal has to come from the look at the first bytes. A PSB is refused although it differs from
// a PSD just in its version.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFaults,
    ::testing::Values(
        Fault{"NotFound", artifactFor("missing", "psd", psdBody), "文件未通过完整性检查，请重新下载"},
        Fault{"Redirected", artifactFor("moved", "psd", psdBody), "文件未通过完整性检查，请重新下载"},
        Fault{"WrongDigest", withDigest(artifactFor("good", "psd", psdBody), sha256Hex(psdBody + "x")),
              "文件未通过完整性检查，请重新下载"},
        Fault{"ShorterThanDeclared", withSize(artifactFor("good", "psd", psdBody), psdBody.size() + 1),
              "文件未通过完整性检查，请重新下载"},
        Fault{"LongerThanDeclared", withSize(artifactFor("good", "psd", psdBody), psdBody.size() - 1),
              "响应内容超过允许大小"},
        Fault{"PsbInsteadOfPsd", artifactFor("psb", "psd", psbBody), "交付文件类型不符"},
        Fault{"PreviewThatIsNoPng", artifactFor("notpng", "preview", psdBody), "交付文件类型不符"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(ArtifactDownload, RefusesALinkedDestinationBeforeAnyRequest) {
    test::writeFile(folder / "target.psd", "target");
    fs::create_symlink(folder / "target.psd", folder / "linked.psd");
    // The second link is a folder on the way to the file, where the file name itself is no link
    // and does not exist yet.
    fs::create_directory_symlink(folder, home.path() / "linked-folder");
    const Json artifact = artifactFor("good", "psd", psdBody);
    for (const fs::path& linked : {folder / "linked.psd", home.path() / "linked-folder" / "new.psd"})
        EXPECT_TRUE(test::errorOf([&] {
                        // Only the fixed start of the message is compared, not the text after the
                        // colon.
                        account->downloadArtifact(artifact, linked);
                    }).starts_with("安装路径包含符号链接，已停止："))
            << linked;
    // Neither the target nor the link may change, and the empty request list shows that the path
    // is checked before the network is used.
    EXPECT_EQ(test::readFile(folder / "target.psd"), "target");
    EXPECT_TRUE(fs::is_symlink(folder / "linked.psd"));
    EXPECT_TRUE(server.seen().empty());

    // The same file name without the link is saved.
    fs::remove(folder / "linked.psd");
    account->downloadArtifact(artifact, folder / "linked.psd");
    EXPECT_EQ(test::readFile(folder / "linked.psd"), psdBody);
}

TEST_F(ArtifactDownload, NeedsASignedInUser) {
    // The cookie is still set, so the refusal depends on `user`, and it comes before any request.
    account->user.reset();
    EXPECT_EQ(test::errorOf([&] { account->downloadArtifact(artifactFor("good", "psd", psdBody), destination); }),
              "请先登录");
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(ArtifactDownload, PreviewIsReadIntoMemoryAndNothingStaysBehind) {
    EXPECT_EQ(account->preview(artifactFor("good", "preview", pngBody)), pngBody);
    // preview() returns the bytes, so neither a finished nor a temporary file may remain in the
    // private folder.
    EXPECT_TRUE(fs::is_empty(home.path() / "private"));
    EXPECT_EQ(test::errorOf([&] { account->preview(artifactFor("good", "psd", psdBody)); }), "预览身份无效");
    // The one request belongs to the real preview. The PSD artifact was refused by its kind before
    // the server was asked.
    EXPECT_EQ(server.seen().size(), 1u);
}

// -- Works lists and image results -------------------------------------------------------------------------

class WorksAnswers : public ::testing::Test {
  protected:
    // The handlers read `contract` and `referenceData` at each request, so tests can change the
    // answers after the start.
    void SetUp() override {
        server.on("GET", "/api/history", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(Json{{"contract", contract}, {"data", Json::array()}}.dump(),
                                 "application/json");
        });
        server.on("POST", "/api/reference-assets",
                  [this](const httplib::Request&, httplib::Response& response) {
                      response.set_content(Json{{"data", referenceData}}.dump(), "application/json");
                  });
        server.start();
        account = test::localAccount(server.origin(), home / "private");
        test::pretendSignedIn(*account);
    }

    // Puts one item at index 0 of result.data, the place where imageBytes() looks for it.
    static Json recordWith(const Json& item) { return {{"result", {{"data", Json::array({item})}}}}; }

    test::TemporaryHome home;
    test::LocalServer server;
    std::unique_ptr<Account> account;
    std::string contract = "ovra-account-history-v1";
    std::string referenceData;
};

TEST_F(WorksAnswers, HistoryClampsTheOffsetAndNeedsItsContract) {
    // Offsets are limited to 0 through 100000: -5 is sent as 0 and 250000 as 100000, while 40
    // passes unchanged.
    account->history(-5);
    account->history(250000);
    account->history(40);
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, "/api/history?offset=0");
    EXPECT_EQ(seen[1].path, "/api/history?offset=100000");
    EXPECT_EQ(seen[2].path, "/api/history?offset=40");
    // The list itself is still well formed, so the refusal comes from the contract name alone.
    contract = "ovra-account-history-v2";
    EXPECT_EQ(test::errorOf([&] { account->history(0); }), "作品服务暂不可用，请稍后刷新");
}

TEST_F(WorksAnswers, InlinePictureIsUsedWithoutAskingTheService) {
    // The item has both a payload and a link. The payload wins, and the empty request list at the
    // end shows that the link was not used.
    const Json record = recordWith({{"b64_json", demo::base64(pngBody)}, {"url", "https://elsewhere/x.png"}});
    EXPECT_EQ(account->imageBytes(record, 0), pngBody);
    // The record holds one picture, so -1 and 1 are the nearest indexes outside it.
    for (std::int64_t index : {-1, 1})
        EXPECT_EQ(test::errorOf([&] { account->imageBytes(record, index); }), "图片结果暂不可用");
    // Here "result" is text and not an object, which must give the same message and not a JSON
    // error.
    EXPECT_EQ(test::errorOf([&] { account->imageBytes(Json{{"result", "none"}}, 0); }), "图片结果暂不可用");
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(WorksAnswers, LinkedPictureComesAsAnImageDataURLOnly) {
    const Json record = recordWith({{"url", "https://cdn.example/picture.webp"}});
    for (const char* prefix :
         {"data:image/png;base64,", "data:image/jpeg;base64,", "data:image/webp;base64,"}) {
        // The same PNG bytes come under each of the three types, so the prefix is checked but not
        // compared with the content.
        referenceData = prefix + demo::base64(pngBody);
        EXPECT_EQ(account->imageBytes(record, 0), pngBody) << prefix;
    }
    // The account sends the link to the service, which answers with the picture as a data URL.
    EXPECT_EQ(server.seen().back().body, R"({"url":"https://cdn.example/picture.webp"})");
    // The first two name types outside the accepted three, and the last one lacks the "data:"
    // scheme.
    for (const char* prefix : {"data:image/gif;base64,", "data:text/html;base64,", "image/png;base64,"}) {
        referenceData = prefix + demo::base64(pngBody);
        EXPECT_EQ(test::errorOf([&] { account->imageBytes(record, 0); }), "官网图片响应无效") << prefix;
    }
}

TEST_F(WorksAnswers, PicturePayloadMustBeStrictBase64OfAtMost30MiB) {
    // Builds the record by moving the payload, because an initializer list would copy a text of 40
    // million characters several times.
    auto inline64 = [](std::string payload) {
        Json item = Json::object();
        item["b64_json"] = std::move(payload);
        Json record;
        record["result"]["data"] = Json::array();
        record["result"]["data"].push_back(std::move(item));
        return record;
    };
    // The control: a record of this shape is accepted, so the refusals below are due to the
    // payload.
    EXPECT_EQ(account->imageBytes(inline64(demo::base64(pngBody)), 0), pngBody);
    // 31,457,280 zero bytes are 41,943,040 "A"s; one zero byte more adds "AA==".
    EXPECT_EQ(test::errorOf([&] { account->imageBytes(inline64(std::string(41943040, 'A') + "AA=="), 0); }),
              "图片超出允许大小");
    // 44040196 is a multiple of four and would decode to 33030147 bytes, so the text is well
    // formed and simply too long.
    EXPECT_EQ(test::errorOf([&] { account->imageBytes(inline64(std::string(44040196, 'A')), 0); }),
              "图片超出允许大小");
    // Refused are a line break at the end, characters outside the alphabet, missing padding and
    // spare bits that are not zero. In the last one "p" stands for 101001, whose two low bits
    // belong to no byte, whereas "o" in the proper form is 101000. Malformed text gets the same
    // message as an oversized one.
    for (const char* bad : {"iVBORw0KGgo=\n", "not base64", "iVBORw0KGgo", "iVBORw0KGgp="})
        EXPECT_EQ(test::errorOf([&] { account->imageBytes(inline64(bad), 0); }), "图片超出允许大小") << bad;
}

TEST(InlinePNG, TakesOnlyAPngDataURLShorterThan8MiB) {
    const std::string prefix = "data:image/png;base64,";
    EXPECT_EQ(inlinePNG(prefix + demo::base64(pngBody)), pngBody);
    // The longest payload that keeps the text below 8,388,608 characters, and the next longer one.
    // The PNG is a whole number of base64 groups, so zero bytes ("AAAA" each three) can follow it.
    const std::string longest = demo::base64(pngBody) + std::string(8388584 - 144, 'A');
    // The prefix has 22 characters, so the whole text is 8388584 + 22 = 8388606 long. One more
    // group makes it 8388610 and too long. Four characters give three bytes, hence 6291438 bytes
    // here.
    EXPECT_EQ(inlinePNG(prefix + longest).size(), 8388584u / 4 * 3);
    // Besides the length, the list covers another type in the prefix, content without the PNG
    // signature, a space before the payload, a prefix with nothing after it and an empty text.
    for (const std::string& bad :
         {prefix + longest + "AAAA", "data:image/jpeg;base64," + demo::base64(pngBody),
          prefix + demo::base64(psdBody), prefix + " " + demo::base64(pngBody), prefix, std::string()})
        EXPECT_EQ(test::errorOf([&] { inlinePNG(bad); }), "二维码或验证码格式无效") << bad.size();
}

// -- The demo service end to end ---------------------------------------------------------------------------

class DemoWorks : public ::testing::Test {
  protected:
    // The service must be running before its origin is used, and signing in takes real requests to
    // it.
    DemoWorks() {
        service.start();
        account = test::localAccount(service.origin(), home / "private");
        test::signIn(*account, service);
        fs::create_directories(folder);
    }

    Json artifactOf(const std::string& id, const std::string& kind) {
        for (const Json& artifact : account->artifacts(id))
            if (text(artifact, "kind") == kind) return artifact;
        // Marks the test as failed but does not stop it. The caller goes on with a null value.
        ADD_FAILURE() << "no " << kind << " artifact";
        return {};
    }

    test::TemporaryHome home;
    demo::DemoService service;
    std::unique_ptr<Account> account;
    fs::path folder = home.path() / "Documents";
};

TEST_F(DemoWorks, PsdWorkIsSavedWithExactlyItsDeclaredBytesAndDigest) {
    const Json page = account->history(0);
    // The page has to be this long before index 2 is read below.
    ASSERT_EQ(page["data"].size(), 10u);
    EXPECT_EQ(page["data"][2]["kind"], "psd");
    const Json psd = artifactOf("work-3", "psd");
    // The older file is shorter than a PSD would be, and the size check below shows that it was
    // replaced as a whole.
    test::writeFile(folder / "work-3.psd", "an older save");
    account->downloadArtifact(psd, folder / "work-3.psd");
    const std::string saved = test::readFile(folder / "work-3.psd");
    // Size and digest are compared with what the service declared, not with constants, so the demo
    // picture may change freely.
    EXPECT_EQ(saved.size(), psd["bytes"].get<size_t>());
    EXPECT_EQ(sha256Hex(saved), text(psd, "sha256"));
    EXPECT_TRUE(saved.starts_with(std::string("8BPS\x00\x01", 6)));
    EXPECT_EQ(temporariesIn(folder), 0);

    const std::string preview = account->preview(artifactOf("work-3", "preview"));
    // The dimensions are read once by imageDimensions() and once from the fully decoded picture,
    // so both ways are exercised.
    EXPECT_EQ(imageDimensions(preview).width, 64);
    EXPECT_EQ(image(preview).height, 48);
}

TEST_F(DemoWorks, MissingWorkFailsTheIntegrityCheckWithoutATemporaryFile) {
    Json psd = artifactOf("work-3", "psd");
    // Only the path changes, and it still has the valid form, so the artifact passes the identity
    // check and the failure comes from the service's answer.
    psd["download_path"] = "/api/history/psd/work-99/artifacts/psd";
    EXPECT_EQ(test::errorOf([&] { account->downloadArtifact(psd, folder / "missing.psd"); }),
              "文件未通过完整性检查，请重新下载");
    EXPECT_FALSE(fs::exists(folder / "missing.psd"));
    EXPECT_EQ(temporariesIn(folder), 0);
}

TEST_F(DemoWorks, ImageWorksArriveInlineOrThroughTheReferenceService) {
    // The first work carries its picture in the record and the second a link, yet the caller uses
    // the same two calls for both.
    const std::string inlined = account->imageBytes(account->imageRecord("work-1"), 0);
    const std::string linked = account->imageBytes(account->imageRecord("work-2"), 0);
    for (const std::string& picture : {inlined, linked}) {
        EXPECT_EQ(imageDimensions(picture).width, 48);
        EXPECT_EQ(imageDimensions(picture).height, 32);
    }
    // Both IDs contain characters outside the allowed alphabet, a dot and a slash or a space, and
    // are refused before they can become part of a path.
    EXPECT_EQ(test::errorOf([&] { account->imageRecord("../me"); }), "记录编号无效");
    EXPECT_EQ(test::errorOf([&] { account->artifacts("work 3"); }), "记录编号无效");
}

TEST_F(DemoWorks, CaptchaPictureIsAnInlinePNGFitForDisplay) {
    const platform::Picture picture = image(inlinePNG(text(account->captcha(), "image")));
    EXPECT_GT(picture.width, 0);
    // Four bytes per pixel without padding between rows. The cast comes first so that the product
    // is computed in size_t, and the width check above keeps an empty picture from passing as 0 ==
    // 0.
    EXPECT_EQ(picture.rgba.size(), static_cast<size_t>(picture.width) * picture.height * 4);
}

}  // namespace
}  // namespace ovra
