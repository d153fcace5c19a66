/*
 * Exercises ResidentLock on real temporary folders: open() takes a folder and works on
 * resident.lock inside it, tryLock() claims the lock, and unlock() or close() gives it up. Two
 * objects in the same process compete for one file, which works because the lock belongs to the
 * open file and not to the process. The other tests put a link, a folder or a foreign file in its
 * place and expect open() to refuse.
 */
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/ResidentLock.hpp"
#include "tests/support/SkipOutsideCI.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

TEST(ResidentLock, OneHolderAtATimeUntilItUnlocksOrCloses) {
    test::TemporaryFolder folder;
    ResidentLock first;
    ResidentLock second;
    ASSERT_TRUE(first.open(folder.path().string()));
    ASSERT_TRUE(second.open(folder.path().string()));
    EXPECT_EQ(fs::status(folder / "resident.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(first.tryLock());
    EXPECT_TRUE(first.held());
    EXPECT_FALSE(second.tryLock()) << "the lock is held by another open file";
    EXPECT_FALSE(second.held());
    first.unlock();
    EXPECT_TRUE(second.tryLock());
    // Closed while still holding the lock, without unlock(); the first object can only succeed
    // below if closing releases it.
    second.close();
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(first.tryLock());
}

TEST(ResidentLock, ALinkInPlaceOfTheFileIsNotOpened) {
    test::TemporaryFolder folder;
    test::writeFile(folder / "elsewhere", "");
    fs::create_symlink(folder / "elsewhere", folder / "resident.lock");
    ResidentLock lock;
    EXPECT_FALSE(lock.open(folder.path().string()));
    EXPECT_FALSE(lock.tryLock());

    fs::remove(folder / "resident.lock");
    EXPECT_TRUE(lock.open(folder.path().string())) << "control: the same folder without the link";
}

TEST(ResidentLock, AFolderInPlaceOfTheFileIsNotUsed) {
    test::TemporaryFolder folder;
    fs::create_directory(folder / "resident.lock");
    ResidentLock lock;
    EXPECT_FALSE(lock.open(folder.path().string()));
}

TEST(ResidentLock, AFileOfAnotherUserIsNotUsed) {
    if (geteuid() != 0) OVRA_SKIP_OUTSIDE_CI() << "making a file of another owner needs root";
    test::TemporaryFolder folder;
    test::writeFile(folder / "resident.lock", "");
    ResidentLock lock;
    ASSERT_TRUE(lock.open(folder.path().string())) << "control: our own file";
    lock.close();
    // The test runs as root here, so the refusal has to come from comparing owners, not from a
    // denied open.
    ASSERT_EQ(chown((folder / "resident.lock").c_str(), 501, 501), 0);
    EXPECT_FALSE(lock.open(folder.path().string()));
}

}  // namespace
}  // namespace ovra
