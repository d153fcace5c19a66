#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ovra::platform {

// Width and height in pixels as a picture's header states them (before any orientation is applied).
struct PixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// A decoded picture ready for display: `rgba` holds width × height pixels, four bytes each (red, green,
// blue, alpha, not premultiplied), rows from the top without padding.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// The size recorded in the header of the first picture in `bytes`, read without decoding any pixel.
// Nothing when the bytes are not a PNG, JPEG or WebP picture or the header states no size.
std::optional<PixelSize> pictureSize(std::string_view bytes);

// The first picture in `bytes`, turned upright by its EXIF orientation and scaled down (never up) so that
// its longer side is at most `maxSide`. Nothing when it is not a PNG, JPEG or WebP picture that decodes.
std::optional<Picture> pictureThumbnail(std::string_view bytes, int maxSide);

}  // namespace ovra::platform
