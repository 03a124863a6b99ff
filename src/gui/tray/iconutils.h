#pragma once
// The client's monochrome SVG icons in any colour and size, by bare file
// name, looked up under ":/client/theme/" and its "black", "white" and
// "colored" folders.

#include <QtCore/QSize>
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtGui/QPixmap>

namespace FRW::Ui::IconUtils {

// "black", "white" or "#rrggbb" (alpha ignored).
QString colorName(const QColor &color);
// A file of the colour's own folder is used as it is; any other colour
// recolours the base file. originalSize (optional) is also the size used
// when requestedSize is not valid.
QImage createSvgImageWithCustomColor(const QString &fileName, const QColor &customColor, QSize *originalSize = nullptr,
    const QSize &requestedSize = QSize());
// Every pixel in the colour, with the rendering's alpha times the colour's.
QImage drawSvgWithCustomFillColor(const QString &sourceSvgPath, const QColor &fillColor, QSize *originalSize = nullptr,
    const QSize &requestedSize = QSize());
// Cached by file name and colour (not size).
QPixmap pixmapForColor(const QString &fileName, const QColor &customColor, QSize *originalSize = nullptr,
    const QSize &requestedSize = QSize());
// Black on light backgrounds, white on dark or unknown ones.
QPixmap pixmapForBackground(const QString &fileName, const QColor &backgroundColor);

}
