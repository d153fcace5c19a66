#pragma once

#include <QImage>
#include <QString>

namespace ovra::platform {

// The PNG picture stored at `path`; a null image when it is missing or no PNG. Read as PNG only: left to
// guess, Qt would load each of its image plug-ins to ask them.
QImage readPngFile(const QString& path);

}  // namespace ovra::platform
