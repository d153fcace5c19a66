// Draws the bundle's two pictures: the brand mark "ovra-brand.png" (a warm tile with three stacked layers)
// and "ovra-support-wechat.png" (a QR code of the web site, where the customer-service contact is listed).
//   ovra-brand-pictures OUTPUT-FOLDER WEB-ORIGIN
#include <iostream>
#include <memory>
#include <string>

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <qrencode.h>

namespace {

constexpr int brandSize = 512;
constexpr int moduleSize = 12;
// Blank border in modules on each side; the QR standard asks for four so that scanners can find
// the symbol.
constexpr int quietModules = 4;

QColor ink() {
    return QColor::fromRgbF(0.08f, 0.089f, 0.098f);
}

// One sheet of the stack: a flat diamond centred at `centre`.
QPolygonF layer(double centreY, double halfWidth, double halfHeight) {
    const double x = brandSize / 2.0;
    return QPolygonF({QPointF(x, centreY - halfHeight), QPointF(x + halfWidth, centreY),
                      QPointF(x, centreY + halfHeight), QPointF(x - halfWidth, centreY)});
}

QImage brandMark() {
    QImage image(brandSize, brandSize, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so the area outside the rounded tile has to be
    // cleared explicitly.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient warm(0, 0, brandSize, brandSize);
    warm.setColorAt(0, QColor::fromRgbF(1.0f, 0.76f, 0.61f));
    warm.setColorAt(1, QColor::fromRgbF(0.93f, 0.52f, 0.40f));
    QPainterPath tile;
    tile.addRoundedRect(QRectF(16, 16, brandSize - 32, brandSize - 32), 112, 112);
    painter.fillPath(tile, warm);
    // Without this the default pen would outline each diamond.
    painter.setPen(Qt::NoPen);
    const double alphas[] = {0.45, 0.7, 1.0};
    // Paints from the bottom sheet up, each one covering part of the one before: the centres lie
    // at y = 330, 268 and 206, and the opacity rises to 1.0 for the top sheet.
    for (int index = 0; index < 3; ++index) {
        QColor colour = ink();
        colour.setAlphaF(static_cast<float>(alphas[index]));
        painter.setBrush(colour);
        painter.drawPolygon(layer(330 - 62.0 * index, 150, 78));
    }
    return image;
}

// Encodes the text and paints each dark module as a square; a failed encoding gives a null image,
// which main checks for.
QImage qrCode(const std::string& text) {
    // Version 0 lets libqrencode pick the smallest symbol that fits, and the final 1 keeps upper
    // and lower case apart. The unique_ptr frees the symbol on every return.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!code) return {};
    // A symbol 25 modules wide gives (25 + 2 * 4) * 12 = 396 pixels a side.
    const int side = (code->width + 2 * quietModules) * moduleSize;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    // Modules are stored row by row, one byte each. Only the lowest bit tells dark from light; the
    // others describe the module's role, so testing the whole byte would darken light modules too.
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                painter.fillRect((x + quietModules) * moduleSize, (y + quietModules) * moduleSize, moduleSize,
                                 moduleSize, ink());
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: ovra-brand-pictures OUTPUT-FOLDER WEB-ORIGIN\n";
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // Encoding comes before any saving, so text that cannot be encoded leaves no file behind.
    const QImage support = qrCode(argv[2]);
    // The checks run left to right and stop at the first failure; if only the second save fails,
    // the brand picture is already on disk.
    if (support.isNull() || !brandMark().save(folder + "/ovra-brand.png", "PNG") ||
        !support.save(folder + "/ovra-support-wechat.png", "PNG")) {
        std::cerr << "ovra-brand-pictures: the pictures could not be written to " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
