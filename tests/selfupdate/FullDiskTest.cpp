/*
 * Runs the archive download inside a small disk that is nearly full and checks that running out of
 * room costs nothing already received. The tests work in a callback given to test::onSmallDisk,
 * while the fixture's HTTP server answers /a.zip. A save fails, the folder's contents are compared
 * with the start of the archive, the filler is released, and a last save has to finish the file
 * from the partial one. If onSmallDisk returns a value, the test is skipped with it as the text.
 */
#include <atomic>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Core/Digest.hpp"
#include "selfupdate/HelperArchiveDownload.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/HttpServer.hpp"
#include "tests/support/SkipOutsideCI.hpp"
#include "tests/support/SmallDisk.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

constexpr size_t diskSize = 2 * 1024 * 1024;
constexpr size_t archiveSize = 600 * 1024;
const std::string noSpace = std::system_category().message(ENOSPC);

std::string archiveBytes() {
    std::string bytes(archiveSize, '\0');
    // 7 and 251 share no factor, so the values repeat only after 251 bytes: index 35 gives 245 and
    // index 36 gives 252 % 251 = 1. A piece appended at the wrong offset therefore shows up in a
    // comparison.
    for (size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<char>(index * 7 % 251);
    return bytes;
}

// The assistant archive served with ranges; `cutNext` ends the next answer after half of the body.
class FullDiskDownload : public testing::Test {
  protected:
    void SetUp() override {
        http.server().Get("/a.zip", [this](const httplib::Request& request, httplib::Response& response) {
            // The exchange reads and clears the flag in one step, so one answer is cut and the
            // following one is whole, with httplib applying the requested range.
            if (!cutNext.exchange(false)) return response.set_content(body, "application/zip");
            const_cast<httplib::Request&>(request).ranges.clear();
            response.set_content_provider(
                body.size(), "application/zip", [this](size_t offset, size_t, httplib::DataSink& sink) {
                    // The call at offset 0 sends 307200 bytes; the next call returns false, which
                    // breaks the connection short of the 614400 announced.
                    if (offset >= body.size() / 2) return false;
                    return sink.write(body.data() + offset, body.size() / 2 - offset);
                });
        });
        http.start();
    }

    MacHelperRelease release() const {
        MacHelperRelease release;
        release.version = "2.4.0";
        release.size = static_cast<int64_t>(body.size());
        release.sha256 = sha256Hex(body);
        release.url = http.url("/a.zip");
        return release;
    }

    std::string save() {
        return test::errorOf([&] { HelperArchiveDownload::save(release(), destination(), {}); });
    }

    std::string destination() const { return (folder.path() / "assistant.zip").string(); }
    std::string partial() const { return destination() + ".part"; }

    // What a failed attempt must leave: only the partial download, holding the archive's first bytes.
    void expectOnlyAValidPartial() const {
        EXPECT_EQ(names(), (std::set<std::string>{"assistant.zip.part", "filler"}));
        const std::string kept = test::readFile(partial());
        EXPECT_GT(kept.size(), 0u);
        EXPECT_LT(kept.size(), body.size());
        EXPECT_TRUE(body.starts_with(kept));
    }

    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder.path())) found.insert(entry.path().filename());
        return found;
    }

    std::string lastRange() const {
        // Needs at least one recorded request, because back() on an empty list is undefined.
        const auto requests = http.requests();
        const auto found = requests.back().headers.find("Range");
        return found == requests.back().headers.end() ? "" : found->second;
    }

    test::TemporaryFolder folder;
    test::HttpServer http;
    std::string body = archiveBytes();
    std::atomic<bool> cutNext{false};
};

TEST_F(FullDiskDownload, KeepsTheReceivedPartAndResumesOnceThereIsRoom) {
    const auto refused = test::onSmallDisk(folder.path(), diskSize, [&] {
        test::DiskFiller filler(folder.path());
        filler.fill(200 * 1024);
        EXPECT_NE(save().find(noSpace), std::string::npos);
        expectOnlyAValidPartial();
        // Read before the next save, which extends this file and then moves it away.
        const size_t kept = fs::file_size(partial());

        filler.release();
        EXPECT_EQ(save(), "");
        EXPECT_EQ(lastRange(), "bytes=" + std::to_string(kept) + "-");
        EXPECT_EQ(test::readFile(destination()), body);
        EXPECT_FALSE(fs::exists(partial()));
    });
    if (refused) OVRA_SKIP_OUTSIDE_CI() << *refused;
}

TEST_F(FullDiskDownload, AResumeThatFillsTheDiskKeepsWhatItHadAndResumesAgain) {
    const auto refused = test::onSmallDisk(folder.path(), diskSize, [&] {
        cutNext = true;
        EXPECT_FALSE(save().empty());
        ASSERT_EQ(fs::file_size(partial()), body.size() / 2);

        test::DiskFiller filler(folder.path());
        filler.fill(64 * 1024);
        EXPECT_NE(save().find(noSpace), std::string::npos);
        EXPECT_EQ(lastRange(), "bytes=" + std::to_string(body.size() / 2) + "-");
        expectOnlyAValidPartial();
        // The failed resume may add bytes but must not lose the half it started from.
        EXPECT_GE(fs::file_size(partial()), body.size() / 2);

        filler.release();
        EXPECT_EQ(save(), "");
        EXPECT_EQ(test::readFile(destination()), body);
        EXPECT_FALSE(fs::exists(partial()));
    });
    if (refused) OVRA_SKIP_OUTSIDE_CI() << *refused;
}

}  // namespace
}  // namespace ovra
