/*
 * Compares fileSHA256 with a known digest and with sha256Hex over the same bytes, and expects
 * std::system_error for a path that cannot be read.
 */
#include <gtest/gtest.h>

#include "Core/Digest.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

TEST(FileSHA256, EmptyFileGivesTheDigestOfNothing) {
    test::TemporaryFolder folder;
    test::writeFile(folder / "empty", "");
    EXPECT_EQ(fileSHA256(folder / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileSHA256, ChunkedReadingMatchesHashingWhole) {
    test::TemporaryFolder folder;
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats every 251 bytes, which divides no power of two, so a chunk of such a
    // size that was swapped or read twice would change the digest.
    for (size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<char>(index * 131 % 251);
    test::writeFile(folder / "three", bytes);
    EXPECT_EQ(fileSHA256(folder / "three"), sha256Hex(bytes));
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileSHA256, UnreadableFilesThrowTheSystemError) {
    test::TemporaryFolder folder;
    EXPECT_THROW(fileSHA256(folder / "missing"), std::system_error);
    EXPECT_THROW(fileSHA256(folder.path().string()), std::system_error);
}

}  // namespace
}  // namespace ovra
