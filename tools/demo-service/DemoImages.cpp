/*
 * Draws small pictures in memory and packs them into PNG or PSD bytes without touching the disk.
 * The captcha, the QR code and the gradient each fill a pixel buffer, which one shared writer
 * turns into a PNG. The PSD is written field by field and takes its colours from the same formula
 * as the gradient PNG, so both show the same picture for equal arguments. Results depend only on
 * the arguments, so repeated calls give equal bytes.
 */
#include "DemoImages.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <qrencode.h>
#include <zlib.h>

#include "Core/Digest.hpp"

namespace ovra::demo {
namespace {

// Appends the lowest `bytes` bytes of the value, highest first, as PNG and PSD require. For
// example, 300 in two bytes becomes 0x01 0x2C.
void bigEndian(std::string& out, std::uint32_t value, int bytes = 4) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void chunk(std::string& png, const char* type, const std::string& data) {
    // The length counts the data alone, while the checksum below covers the type and the data. An
    // empty chunk such as IEND is therefore still written with a length of 0 and a checksum.
    bigEndian(png, static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    png += typed;
    bigEndian(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                                    static_cast<uInt>(typed.size()))));
}

// `pixels` holds rows of `channels` bytes per pixel (1 grey, 3 RGB).
std::string png(int width, int height, int channels, const std::vector<std::uint8_t>& pixels) {
    std::string raw;
    for (int y = 0; y < height; ++y) {
        // Each PNG row starts with a filter byte; 0 means the pixels follow unchanged.
        raw.push_back(0);
        raw.append(reinterpret_cast<const char*>(pixels.data()) + static_cast<size_t>(y) * width * channels,
                   static_cast<size_t>(width) * channels);
    }
    // The upper bound for the packed size; compress2 replaces it with the real size, to which the
    // buffer is then cut.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), 9) != Z_OK)
        throw std::runtime_error("PNG compression failed");
    packed.resize(size);

    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    bigEndian(header, static_cast<std::uint32_t>(width));
    bigEndian(header, static_cast<std::uint32_t>(height));
    // Eight bits per sample, then colour type 0 for grey or 2 for RGB, then the standard
    // compression and filter methods and no interlacing.
    header += std::string{8, static_cast<char>(channels == 1 ? 0 : 2), 0, 0, 0};
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", "");
    return out;
}

// Red runs from left to right and green from top to bottom, both shifted by the hue and wrapped at
// 256; blue depends on the hue alone. At the right edge with hue 1, red is (255 + 40) % 256 = 39.
// The lower limit of 1 avoids dividing by zero for a picture one pixel wide or high.
std::array<std::uint8_t, 3> gradientColour(int x, int y, int width, int height, int hue) {
    return {static_cast<std::uint8_t>((x * 255 / std::max(width - 1, 1) + hue * 40) % 256),
            static_cast<std::uint8_t>((y * 255 / std::max(height - 1, 1) + hue * 70) % 256),
            static_cast<std::uint8_t>((hue * 97) % 256)};
}

}  // namespace

// The digits index a table of ten entries, so the text may hold only the characters 0 to 9.
std::string captchaPNG(std::string_view digits, unsigned seed) {
    // Segments a-g of each digit as (x, y, width, height) in a 14 x 24 cell.
    static constexpr int segments[7][4] = {{2, 0, 10, 3},  {11, 1, 3, 11}, {11, 12, 3, 11}, {2, 21, 10, 3},
                                           {0, 12, 3, 11}, {0, 1, 3, 11},  {2, 10, 10, 3}};
    // Bit s of a digit's entry switches on segment s of the table above.
    static constexpr std::uint8_t lit[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
    // Each digit takes 20 pixels, so four digits give a width of 92.
    const int width = 20 * static_cast<int>(digits.size()) + 12, height = 36;
    std::vector<std::uint8_t> pixels(static_cast<size_t>(width) * height, 240);
    // The lowest bit is forced on, so seeds 2 and 3 start the same noise; the heights of the
    // digits still use the seed itself.
    unsigned noise = seed | 1;
    for (auto& pixel : pixels) {
        noise = noise * 1103515245u + 12345u;
        // The upper bits are used because the low bits of such a generator repeat after short
        // cycles. About one pixel in nine turns darker.
        if ((noise >> 16) % 9 == 0) pixel = 160;
    }
    for (size_t i = 0; i < digits.size(); ++i) {
        const int digit = digits[i] - '0';
        // Two bits of the seed move each digit down by 0 to 3 pixels. The lowest possible edge is
        // 6 + 3 + 24 = 33, inside the height of 36.
        const int left = 8 + static_cast<int>(i) * 20, top = 6 + static_cast<int>((seed >> i) % 4);
        for (int s = 0; s < 7; ++s) {
            if ((lit[digit] & (1 << s)) == 0) continue;
            for (int y = 0; y < segments[s][3]; ++y)
                for (int x = 0; x < segments[s][2]; ++x)
                    pixels[static_cast<size_t>(top + segments[s][1] + y) * width + left + segments[s][0] +
                           x] = 30;
        }
    }
    return png(width, height, 1, pixels);
}

std::string codePNG(std::string_view text) {
    // Both apply per module: six pixels to a side, and the four blank modules around the code that
    // the QR standard asks for.
    constexpr int scale = 6, margin = 4;
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(std::string(text).c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!code) throw std::runtime_error("cannot encode the payment code");
    const int modules = code->width;
    // A code of 25 modules gives (25 + 8) * 6 = 198 pixels.
    const int side = (modules + 2 * margin) * scale;
    std::vector<std::uint8_t> pixels(static_cast<size_t>(side) * side, 255);
    // Only the lowest bit of a module's byte tells dark from light; the others are flags of the
    // library. Each dark module fills a square of 6 by 6 pixels.
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x)
            if ((code->data[y * modules + x] & 1) != 0)
                for (int py = 0; py < scale; ++py)
                    for (int px = 0; px < scale; ++px)
                        pixels[static_cast<size_t>((y + margin) * scale + py) * side + (x + margin) * scale +
                               px] = 0;
    return png(side, side, 1, pixels);
}

std::string gradientPNG(int width, int height, int hue) {
    std::vector<std::uint8_t> pixels;
    pixels.reserve(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (std::uint8_t value : gradientColour(x, y, width, height, hue)) pixels.push_back(value);
    return png(width, height, 3, pixels);
}

std::string gradientPSD(int width, int height, int hue) {
    // The fixed header takes 26 bytes, and here height comes before width, the reverse of PNG. The
    // three empty sections still need their zero lengths, or a reader would lose its place.
    std::string out = "8BPS";
    bigEndian(out, 1, 2);
    out.append(6, '\0');
    bigEndian(out, 3, 2);
    bigEndian(out, static_cast<std::uint32_t>(height));
    bigEndian(out, static_cast<std::uint32_t>(width));
    bigEndian(out, 8, 2);
    bigEndian(out, 3, 2);  // RGB
    bigEndian(out, 0);     // colour mode data
    bigEndian(out, 0);     // image resources
    bigEndian(out, 0);     // layers and masks
    bigEndian(out, 0, 2);  // raw image data, one plane per channel
    // All red samples come first, then green, then blue, whereas the PNG mixes the three per
    // pixel.
    for (int channel = 0; channel < 3; ++channel)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                out.push_back(static_cast<char>(
                    gradientColour(x, y, width, height, hue)[static_cast<size_t>(channel)]));
    return out;
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to unsigned char keep bytes above 127 from spreading their sign bit over the
        // other two.
        const auto v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(v >> shift) & 63]);
    }
    // One or two bytes may be left over, with missing bits counted as zero. A single "M" becomes
    // "TQ==" and "Ma" becomes "TWE=".
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const auto v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(two ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace ovra::demo
