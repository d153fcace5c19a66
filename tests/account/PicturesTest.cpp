/*
 * Checks how downloaded picture bytes become a preview: size read from the header, the pixel
 * limit, shrinking, colour order, Exif rotation and refusal of other input. The pictures are
 * generated in memory, many of them with a red left half and a blue right half, so that sampling a
 * pixel on either side shows whether channels or orientation were mixed up. Refusals are compared
 * by their message.
 */
#include <functional>
#include <vector>

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "account/Works.hpp"
#include "tests/account/TestPictures.hpp"
#include "tests/support/Errors.hpp"

namespace ovra {
namespace {

const char* const unavailable = "图片格式或尺寸不可预览";

// Red, green and blue of one pixel of a picture.
std::array<int, 3> colourAt(const platform::Picture& picture, int x, int y) {
    // Rows follow one another without padding, four bytes to a pixel. In a picture 40 wide, pixel
    // (2, 5) starts at (5 * 40 + 2) * 4 = 808.
    const size_t at = (static_cast<size_t>(y) * picture.width + x) * 4;
    return {picture.rgba[at], picture.rgba[at + 1], picture.rgba[at + 2]};
}

// Wide thresholds, because JPEG and lossy WebP do not return exact colours. Swapped red and blue
// would still fail.
bool reddish(const std::array<int, 3>& colour) {
    return colour[0] > 200 && colour[2] < 60;
}
bool bluish(const std::array<int, 3>& colour) {
    return colour[2] > 200 && colour[0] < 60;
}

// The PNG here has no pixel data, so its size can come from nowhere but the header.
TEST(Pictures, DimensionsComeFromTheHeaderOfPngJpegAndWebP) {
    EXPECT_EQ(imageDimensions(test::pngWithoutPixels(8001, 5000)).width, 8001);
    EXPECT_EQ(imageDimensions(test::pngWithoutPixels(8001, 5000)).height, 5000);
    for (const char* format : {"jpeg", "webp"}) {
        const platform::PixelSize size = imageDimensions(test::twoColourPicture(40, 20, format));
        EXPECT_EQ(size.width, 40) << format;
        EXPECT_EQ(size.height, 20) << format;
    }
    // An unsupported format, plain text and empty input give a size of 0 by 0 and do not throw.
    for (const std::string& other :
         {test::twoColourPicture(40, 20, "bmp"), std::string("plain text"), std::string()}) {
        EXPECT_EQ(imageDimensions(other).width, 0);
        EXPECT_EQ(imageDimensions(other).height, 0);
    }
}

// The limit is inclusive: 8000 * 5000 is exactly 40,000,000 pixels and passes, while 8001 * 5000
// is 40,005,000 and fails. The accepted picture is scaled to 1400 on its longer side, and 5000 *
// 1400 / 8000 gives the height of 875.
TEST(Pictures, FortyMegapixelsAreShownAndOneColumnMoreIsRefusedFromTheHeader) {
    const platform::Picture shown = image(test::blackPNG(8000, 5000));
    EXPECT_EQ(shown.width, 1400);
    EXPECT_EQ(shown.height, 875);
    EXPECT_EQ(shown.rgba.size(), 1400u * 875u * 4u);

    // A complete picture that would decode, and a bare header whose pixels could not be read at all: both
    // are refused by the size their header states.
    EXPECT_EQ(test::errorOf([] { image(test::blackPNG(8001, 5000)); }), unavailable);
    EXPECT_EQ(test::errorOf([] { image(test::pngWithoutPixels(8001, 5000)); }), unavailable);
    // One pixel over the limit in a single column, so it is the product that counts and not the
    // width.
    EXPECT_EQ(test::errorOf([] { image(test::pngWithoutPixels(1, 40000001)); }), unavailable);
}

TEST(Pictures, ThumbnailsShrinkToTheLongerSideButNeverGrow) {
    const std::string jpeg = test::twoColourPicture(40, 20, "jpeg");
    const platform::Picture unchanged = image(jpeg);
    EXPECT_EQ(unchanged.width, 40);
    EXPECT_EQ(unchanged.height, 20);
    // A limit of 10 on the longer side of 40 divides both sides by four, giving 10 by 5.
    const platform::Picture smaller = image(jpeg, 10);
    EXPECT_EQ(smaller.width, 10);
    EXPECT_EQ(smaller.height, 5);
    const platform::Picture webp = image(test::twoColourPicture(40, 20, "webp"), 20);
    EXPECT_EQ(webp.width, 20);
    EXPECT_TRUE(reddish(colourAt(webp, 2, 5)));
    // The picture is now 20 wide, so column 17 lies in the blue half.
    EXPECT_TRUE(bluish(colourAt(webp, 17, 5)));
}

TEST(Pictures, PixelsArriveInRedGreenBlueAlphaOrderFromOpaqueAndTranslucentPictures) {
    for (const char* format : {"png", "jpeg", "webp"}) {
        const platform::Picture picture = image(test::twoColourPicture(40, 20, format));
        EXPECT_TRUE(reddish(colourAt(picture, 2, 5))) << format;
        EXPECT_TRUE(bluish(colourAt(picture, 37, 5))) << format;
        EXPECT_EQ(picture.rgba[3], 255) << format;
    }
    QImage translucent(4, 2, QImage::Format_ARGB32);
    // The colour must come back as it was set. Premultiplied by an alpha of 128, the red of 250
    // would arrive as about 125.
    translucent.fill(qRgba(250, 20, 10, 128));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(translucent.save(&buffer, "PNG"));
    const platform::Picture picture = image(bytes.toStdString());
    EXPECT_EQ(std::vector<int>(picture.rgba.begin(), picture.rgba.begin() + 4), (std::vector<int>{250, 20, 10, 128}));
}

TEST(Pictures, ExifOrientationTurnsThePictureUpright) {
    const std::string jpeg = test::twoColourPicture(40, 20, "jpeg");
    // Orientation 6: the stored picture is turned a quarter clockwise for display, so its left (red) half
    // becomes the top.
    const platform::Picture turned = image(test::withOrientation(jpeg, 6));
    // The quarter turn swaps the sides, 40 by 20 becoming 20 by 40. Rows 3 and 36 then lie in the
    // top and bottom halves.
    ASSERT_EQ(turned.width, 20);
    ASSERT_EQ(turned.height, 40);
    EXPECT_TRUE(reddish(colourAt(turned, 10, 3)));
    EXPECT_TRUE(bluish(colourAt(turned, 10, 36)));
    // Turned and limited to 10, the upright 20 by 40 becomes 5 by 10: the longer side is now the
    // height.
    const platform::Picture small = image(test::withOrientation(jpeg, 6), 10);
    EXPECT_EQ(small.width, 5);
    EXPECT_EQ(small.height, 10);

    // The control: orientation 1 leaves it as stored.
    const platform::Picture upright = image(test::withOrientation(jpeg, 1));
    EXPECT_EQ(upright.width, 40);
    EXPECT_TRUE(reddish(colourAt(upright, 3, 10)));
}

TEST(Pictures, OtherFormatsAndBrokenBytesAreNotPreviewed) {
    const std::string png = test::blackPNG(30, 30);
    // The shortened PNG keeps a valid header and lacks its last 30 bytes, so a good header alone
    // must not be enough.
    for (const std::string& bytes : {test::twoColourPicture(40, 20, "bmp"), png.substr(0, png.size() - 30),
                                     std::string("GIF89a"), std::string()})
        EXPECT_EQ(test::errorOf([&] { image(bytes); }), unavailable) << bytes.size();
    // A limit of zero leaves nothing to show and is refused like a broken picture.
    EXPECT_EQ(test::errorOf([&] { image(png, 0); }), unavailable);
    // The control: the same PNG, whole and with the default limit, is accepted.
    EXPECT_EQ(image(png).width, 30);
}

}  // namespace
}  // namespace ovra
