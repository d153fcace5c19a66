#pragma once

#include <cstdint>
#include <string>

namespace ovra::test {

// A complete grey PNG of the given size (every pixel black), written by hand so that even 40 megapixels
// cost little to make.
std::string blackPNG(std::uint32_t width, std::uint32_t height);
// A PNG of that size whose pixel data is empty: only its header can be read.
std::string pngWithoutPixels(std::uint32_t width, std::uint32_t height);
// A picture encoded by Qt in `format` ("jpeg", "webp", "bmp"): the left half red, the right half blue.
std::string twoColourPicture(int width, int height, const char* format);
// `jpeg` with an EXIF block that states `orientation` (1 upright … 8) right after its start marker.
std::string withOrientation(const std::string& jpeg, int orientation);

}  // namespace ovra::test
