/*
 * Interrupts a plug-in swap and recovers it in folders whose names hold arbitrary bytes, valid
 * UTF-8 or not. The swap stores the destination in replacement.json, and recovery compares that
 * record with the path it is given, so the bytes must survive the way into the file and back. Each
 * case stops a swap, recovers it, then runs it to the end.
 */
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "engine/Replacement.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

class ReplacementNames : public testing::TestWithParam<std::string> {
  protected:
    test::TemporaryFolder root;
    fs::path plugins = root.path() / ("Plug-ins " + GetParam());
    fs::path destination = plugins / "Ovra";
    fs::path stage = plugins / "~Ovra-stage-1";
    fs::path cache = root.path() / "cache";

    void SetUp() override {
        fs::create_directories(cache);
        test::writeFile(destination / "version", "1.0.0");
        test::writeFile(stage / "version", "2.0.0");
    }
};

// A plug-in folder's path is bytes, not always UTF-8: the recovery record still leads an interrupted swap
// back.
TEST_P(ReplacementNames, AnInterruptedSwapRecoversWhateverThePathsBytes) {
    // At this step the old plug-in has left the destination and the new one has not arrived, so
    // only the record can lead it back.
    const auto stopAside = [](std::string_view step) {
        if (step == "aside") throw std::runtime_error("stopped after moving the old plug-in aside");
    };
    EXPECT_THROW(replaceManagedPlugin(stage.string(), destination.string(), cache.string(), {}, stopAside),
                 std::runtime_error);
    ASSERT_FALSE(fs::exists(destination));

    // Differs from the real folder by one byte that is invalid in UTF-8. If such bytes were
    // dropped when the record is written or compared, the two paths would look alike and this
    // recovery would be accepted.
    const fs::path twin = root.path() / ("Plug-ins " + GetParam() + "\xFE") / "Ovra";
    EXPECT_THROW(recoverReplacement(twin.string(), cache.string()), AssistantError)
        << "the record names another";
    recoverReplacement(destination.string(), cache.string());
    EXPECT_EQ(test::readFile(destination / "version"), "1.0.0");
    EXPECT_FALSE(fs::exists(cache / "replacement.json"));

    // Uses the same stage again: the interrupted swap had not consumed it.
    replaceManagedPlugin(stage.string(), destination.string(), cache.string(), {});
    EXPECT_EQ(test::readFile(destination / "version"), "2.0.0");
}

INSTANTIATE_TEST_SUITE_P(Replacement, ReplacementNames,
                         testing::Values("Ovra", "官方", "byte \xFF", "cut \xE5\xAE", "overlong \xC0\xAF"));

}  // namespace
}  // namespace ovra
