/*
 * Makes the pictures that tests feed to image code. The grey PNGs are put together chunk by chunk,
 * with a header from pngStart(), pixel data that is packed zeros or empty, and an end chunk. The
 * coloured pictures come from Qt's encoders, and a finished JPEG can be given an orientation
 * afterwards.
 */
#include "tests/account/TestPictures.hpp"

#include <stdexcept>
#include <vector>

#include <zlib.h>
#include <QBuffer>
#include <QImage>

namespace ovra::test {
namespace {

// The highest byte goes first, as PNG requires: 258 becomes 00 00 01 02.
void appendBigEndian(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The length counts the data alone, while the checksum covers the four type letters as well.
void appendChunk(std::string& out, const char* type, const std::string& data) {
    appendBigEndian(out, static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    appendBigEndian(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                                          static_cast<uInt>(typed.size()))));
}

// The header data must be 13 bytes: four each for width and height and five for the format.
std::string pngStart(std::uint32_t width, std::uint32_t height) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    appendBigEndian(header, width);
    appendBigEndian(header, height);
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
    appendChunk(png, "IHDR", header);
    return png;
}

}  // namespace

std::string pngWithoutPixels(std::uint32_t width, std::uint32_t height) {
    std::string png = pngStart(width, height);
    appendChunk(png, "IDAT", "");
    appendChunk(png, "IEND", "");
    return png;
}

std::string blackPNG(std::uint32_t width, std::uint32_t height) {
    // Every row is its filter byte 0 and zero pixels.
    const std::vector<Bytef> raw(static_cast<size_t>(width + 1) * height, 0);
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, raw.data(), static_cast<uLong>(raw.size()),
                  1) != Z_OK)
        throw std::runtime_error("zlib failed");
    // compressBound() gave the worst case, and compress2() has put the real length into `size`.
    packed.resize(size);
    std::string png = pngStart(width, height);
    appendChunk(png, "IDAT", packed);
    appendChunk(png, "IEND", "");
    return png;
}

std::string twoColourPicture(int width, int height, const char* format) {
    QImage image(width, height, QImage::Format_RGB32);
    // An odd width gives the spare column to blue: of 5 columns, 2 are red.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, x < width / 2 ? qRgb(255, 0, 0) : qRgb(0, 0, 255));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format, 95)) throw std::runtime_error(std::string("Qt cannot write ") + format);
    return bytes.toStdString();
}

std::string withOrientation(const std::string& jpeg, int orientation) {
    // "Exif" header, a big-endian TIFF header and one IFD with the single orientation entry.
    std::string exif("Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01", 24);
    // The value is a 16-bit number at the front of a four-byte field, and the four zeros after it
    // say that no further IFD follows.
    exif += std::string{'\0', static_cast<char>(orientation), '\0', '\0'};
    exif += std::string(4, '\0');
    std::string segment("\xFF\xE1", 2);
    // The length includes its own two bytes: 32 + 2 = 34, stored as 00 22.
    segment.push_back(static_cast<char>(((exif.size() + 2) >> 8) & 0xFF));
    segment.push_back(static_cast<char>((exif.size() + 2) & 0xFF));
    segment += exif;
    // The first two bytes are the JPEG start marker, which has to stay in front.
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

}  // namespace ovra::test
