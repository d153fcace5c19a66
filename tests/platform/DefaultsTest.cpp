/*
 * Writes settings through one Defaults object and reads them through another, so that what counts
 * is the stored property list and not one object's memory. Each case creates a TemporaryHome
 * first, because the store's file lies below the home folder. The remaining cases cover a file
 * that cannot be written, separate suites, removal through null and a damaged file.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/Defaults.hpp"
#include "platform/PropertyList.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

using Json = nlohmann::json;

TEST(Defaults, KeepEveryKindOfValueAcrossObjects) {
    test::TemporaryHome home;
    const Json values = {
        {"automaticUpdates", true},
        {"helperAutomatic", false},
        {"highestSeen", "1.4.0"},
        {"photoshopPaths", {"/Applications/Adobe Photoshop 2025.app", "/路径/Photoshop.app"}},
        {"installations", {{"/Applications/Adobe Photoshop 2025.app", "1.3.0"}}},
        {"count", 42},
        {"ratio", 0.5}};
    {
        // This object is gone before the next one is built, so the values have to outlive it.
        platform::Defaults defaults;
        for (const auto& [key, value] : values.items()) defaults.set(key, value);
    }
    platform::Defaults reopened;
    for (const auto& [key, value] : values.items()) EXPECT_EQ(reopened.value(key), value) << key;
    EXPECT_TRUE(reopened.value("missing").is_null());
    // The store is a property list in the user's preferences folder.
    EXPECT_EQ(reopened.file(), home / "Library/Preferences/local.ovra.unified-assistant.plist");
    EXPECT_EQ(platform::parsePropertyList(test::readFile(reopened.file())).at("highestSeen"), "1.4.0");
}

// The file another process reads could not be written: the caller hears of it, for a change and a removal.
TEST(Defaults, AWriteThatDoesNotReachTheFileFails) {
    test::TemporaryHome home;
    platform::Defaults defaults;
    defaults.set("automaticUpdates", true);
    // A directory in the file's place can neither be opened for writing nor be replaced by
    // renaming a file onto it, whatever the user's permissions are.
    std::filesystem::remove(defaults.file());
    std::filesystem::create_directory(defaults.file());
    EXPECT_FALSE(defaults.set("automaticUpdates", false));
    EXPECT_FALSE(defaults.remove("automaticUpdates"));
    // save reports the failure by throwing, where set and remove return false.
    EXPECT_THROW(defaults.save("automaticUpdates", false), std::runtime_error);
    // The directory is empty, so this plain remove is enough to make the path writable again.
    std::filesystem::remove(defaults.file());
    platform::Defaults other;
    EXPECT_TRUE(other.set("automaticUpdates", false)) << "the control: a writable file";
}

TEST(Defaults, SuitesAreSeparateAndKeysCanBeRemoved) {
    test::TemporaryHome home;
    // The same key is used in both suites: a value set in one must not show up in the other.
    platform::Defaults modern("local.ovra.unified-assistant.modern");
    platform::Defaults compatibility("local.ovra.unified-assistant.compatibility");
    modern.set("lastInstalled", "2.0.0");
    EXPECT_TRUE(compatibility.value("lastInstalled").is_null());
    // Setting null removes the key. The check uses a new object, so the removal must have been
    // stored too.
    modern.set("lastInstalled", nullptr);
    EXPECT_TRUE(platform::Defaults("local.ovra.unified-assistant.modern").value("lastInstalled").is_null());
}

TEST(Defaults, ADamagedFileReadsAsEmpty) {
    test::TemporaryHome home;
    // The XML breaks off inside a key. Reading must give null, as for a missing key, and must not
    // throw.
    test::writeFile(home.path() / "Library/Preferences/local.ovra.unified-assistant.plist",
                    "<plist><dict><key>");
    platform::Defaults defaults;
    EXPECT_TRUE(defaults.value("automaticUpdates").is_null());
}

}  // namespace
}  // namespace ovra
