#include "platform/Image.hpp"
#include "platform/qt/PngFile.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

namespace ovra::platform {
namespace {

// Room for the largest picture that is shown, 40,000,000 pixels of 64-bit colour; the pixel cap itself is
// checked from the header before this is reached.
constexpr int decodeLimitMiB = 320;

// Set once as the process starts: the limit is a setting of the whole process, which decoders on several
// threads would otherwise write at the same time.
[[maybe_unused]] const bool decodeLimitSet = [] {
    QImageReader::setAllocationLimit(decodeLimitMiB);
    return true;
}();

// The format the first bytes name; only PNG, JPEG and WebP are shown. Naming it keeps Qt from offering
// outside bytes to each image plug-in it has (TIFF, MNG, ICNS, ...) to guess what they are.
QByteArray formatOf(const QByteArray& data) {
    if (data.startsWith("\x89PNG\r\n\x1a\n")) return "png";
    if (data.startsWith("\xff\xd8\xff")) return "jpeg";
    if (data.startsWith("RIFF") && data.mid(8, 4) == "WEBP") return "webp";
    return {};
}

// A reader over `bytes` without copying them; `buffer` must outlive it.
bool openReader(QBuffer& buffer, QImageReader& reader) {
    const QByteArray format = formatOf(buffer.data());
    if (format.isEmpty() || !buffer.open(QIODevice::ReadOnly)) return false;
    reader.setDevice(&buffer);
    reader.setFormat(format);
    reader.setAutoDetectImageFormat(false);
    return reader.canRead();
}

QByteArray unowned(std::string_view bytes) {
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<qsizetype>::max())) return {};
    return QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

std::optional<PixelSize> pictureSize(std::string_view bytes) {
    QByteArray data = unowned(bytes);
    QBuffer buffer(&data);
    QImageReader reader;
    if (data.isEmpty() || !openReader(buffer, reader)) return std::nullopt;
    const QSize size = reader.size();
    if (!size.isValid()) return std::nullopt;
    return PixelSize{size.width(), size.height()};
}

std::optional<Picture> pictureThumbnail(std::string_view bytes, int maxSide) {
    QByteArray data = unowned(bytes);
    QBuffer buffer(&data);
    QImageReader reader;
    if (maxSide < 1 || data.isEmpty() || !openReader(buffer, reader)) return std::nullopt;
    const QSize stored = reader.size();
    if (!stored.isValid() || stored.isEmpty()) return std::nullopt;
    // The longer side is the same before and after a quarter turn, so the stored size decides the scale;
    // a JPEG is then decoded straight at the smaller size.
    const int longer = std::max(stored.width(), stored.height());
    if (longer > maxSide) {
        const double scale = static_cast<double>(maxSide) / longer;
        reader.setScaledSize(QSize(std::max(1, static_cast<int>(std::lround(stored.width() * scale))),
                                   std::max(1, static_cast<int>(std::lround(stored.height() * scale)))));
    }
    reader.setAutoTransform(true);

    // The common 32-bit layouts are decoded straight into the returned pixels and reordered in place, so a
    // large preview never exists twice. A handler that answers with a buffer of its own (a turned JPEG,
    // say) goes the general way below.
    Picture picture;
    const QImage::Format native = reader.imageFormat();
    const QSize size = reader.scaledSize().isValid() ? reader.scaledSize() : stored;
    QImage image;
    const bool withinLimit =
        static_cast<double>(size.width()) * size.height() * 4 <= decodeLimitMiB * 1024.0 * 1024.0;
    if ((native == QImage::Format_RGB32 || native == QImage::Format_ARGB32) && withinLimit) {
        picture.width = size.width();
        picture.height = size.height();
        picture.rgba.resize(static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 4);
        image = QImage(picture.rgba.data(), picture.width, picture.height, picture.width * 4, native);
        if (!reader.read(&image)) return std::nullopt;
        if (image.constBits() == picture.rgba.data() && image.size() == size && image.format() == native) {
            for (size_t offset = 0; offset < picture.rgba.size(); offset += 4) {
                QRgb pixel;
                std::memcpy(&pixel, picture.rgba.data() + offset, sizeof pixel);
                const unsigned char ordered[4] = {
                    static_cast<unsigned char>(qRed(pixel)), static_cast<unsigned char>(qGreen(pixel)),
                    static_cast<unsigned char>(qBlue(pixel)), static_cast<unsigned char>(qAlpha(pixel))};
                std::memcpy(picture.rgba.data() + offset, ordered, sizeof ordered);
            }
            return picture;
        }
        image = image.copy();
        picture = Picture{};
    } else {
        image = reader.read();
    }
    if (image.isNull()) return std::nullopt;
    image = image.convertToFormat(QImage::Format_RGBA8888);
    if (image.isNull()) return std::nullopt;

    picture.width = image.width();
    picture.height = image.height();
    const size_t rowBytes = static_cast<size_t>(picture.width) * 4;
    picture.rgba.resize(rowBytes * static_cast<size_t>(picture.height));
    for (int row = 0; row < picture.height; ++row)
        std::memcpy(picture.rgba.data() + rowBytes * static_cast<size_t>(row), image.constScanLine(row),
                    rowBytes);
    return picture;
}

QImage readPngFile(const QString& path) {
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

}  // namespace ovra::platform
