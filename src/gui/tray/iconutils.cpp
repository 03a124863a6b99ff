/*
 * Turns bundled SVG files into single-colour images and pixmaps. A pixmap request looks in the
 * shared pixmap cache first; on a miss the image comes either from a ready-made file in the
 * colour's folder or from a base file that is rendered and tinted. Failures come back as null
 * images or pixmaps.
 */
#include "gui/tray/iconutils.h"

#include "libsync/config/theme.h"
#include "gui/guitheme.h"

#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>
#include <QtGui/QIcon>
#include <QtGui/QPainter>
#include <QtGui/QPixmapCache>
#include <QtSvg/QSvgRenderer>

namespace FRW::Ui::IconUtils {

Q_LOGGING_CATEGORY(lcIconUtils, "brimvale.gui.iconutils", QtInfoMsg)

namespace {
    const QString themePrefix = QStringLiteral(":/client/theme/");

    // The theme's root folder wins over the colour folders. Which variant is found matters little
    // for the colour, since the tinting keeps only the drawing's alpha.
    QString findBaseSvg(const QString &fileName)
    {
        for (const QString &folder : {QString(), QStringLiteral("black/"), QStringLiteral("white/"), QStringLiteral("colored/")}) {
            const QString path = themePrefix + folder + fileName;
            if (QFile::exists(path)) {
                return path;
            }
        }
        return QString();
    }
}

QString colorName(const QColor &color)
{
    // HexRgb gives lower-case digits without alpha, so half-transparent white still compares equal
    // to "#ffffff".
    const QString name = color.name(QColor::HexRgb);
    if (name == QLatin1String("#000000")) {
        return QStringLiteral("black");
    }
    if (name == QLatin1String("#ffffff")) {
        return QStringLiteral("white");
    }
    return name;
}

QImage createSvgImageWithCustomColor(const QString &fileName, const QColor &customColor, QSize *originalSize, const QSize &requestedSize)
{
    if (fileName.isEmpty() || !customColor.isValid()) {
        qCWarning(lcIconUtils) << "invalid fileName or customColor";
        return QImage();
    }
    // originalSize is read here before drawSvgWithCustomFillColor overwrites it. With no valid
    // requestedSize and 16×16 in originalSize, the icon is drawn at 16×16 and the caller gets the
    // SVG's default size back.
    const QSize size = requestedSize.isValid() ? requestedSize : (originalSize ? *originalSize : requestedSize);

    const QString name = colorName(customColor);
    if (name == QLatin1String("black") || name == QLatin1String("white") || name == QLatin1String("colored")) {
        const QString own = themePrefix + name + QLatin1Char('/') + fileName;
        if (QFile::exists(own)) {
            // Without a usable size the file is loaded at its own size.
            if (size.width() <= 0 || size.height() <= 0) {
                return QImage(own);
            }
            return QIcon(own).pixmap(size, QIcon::Normal, QIcon::Off).toImage();
        }
    }
    const QString base = findBaseSvg(fileName);
    if (base.isEmpty()) {
        qCWarning(lcIconUtils) << "Failed to find base SVG file for" << fileName;
        return QImage();
    }
    const QImage image = drawSvgWithCustomFillColor(base, customColor, originalSize, size);
    if (image.isNull()) {
        qCWarning(lcIconUtils) << "Failed to load pixmap for" << fileName;
    }
    return image;
}

QImage drawSvgWithCustomFillColor(const QString &sourceSvgPath, const QColor &fillColor, QSize *originalSize, const QSize &requestedSize)
{
    QSvgRenderer renderer;
    if (!renderer.load(sourceSvgPath)) {
        qCWarning(lcIconUtils) << "Could no load initial SVG image";
        return QImage();
    }
    const auto usable = [](const QSize &s) { return s.isValid() && s.width() > 0 && s.height() > 0; };
    // An SVG drawn without a usable request takes its default size; if that is empty as well,
    // there is nothing to draw on and the result is null.
    const QSize size = usable(requestedSize) ? requestedSize : renderer.defaultSize();
    if (!usable(size)) {
        return QImage();
    }
    if (originalSize) {
        *originalSize = renderer.defaultSize();
    }
    QImage rendered(size, QImage::Format_ARGB32);
    // A new QImage has undefined pixels, and leftovers would show up as alpha in the mask.
    rendered.fill(Qt::transparent);
    {
        // The block ends this painter before the image is read as a mask below.
        QPainter painter(&rendered);
        renderer.render(&painter);
    }
    QImage coloured(size, QImage::Format_ARGB32);
    coloured.fill(fillColor);
    QPainter painter(&coloured);
    // DestinationIn keeps the fill and multiplies its alpha by the mask's: opaque red under a mask
    // alpha of 128 becomes red at 128, and under 0 it vanishes.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.drawImage(0, 0, rendered);
    return coloured;
}

QPixmap pixmapForColor(const QString &fileName, const QColor &customColor, QSize *originalSize, const QSize &requestedSize)
{
    const QString key = fileName + QLatin1Char(',') + customColor.name(QColor::HexRgb);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached)) {
        if (originalSize) {
            *originalSize = QSize();
        }
        return cached;
    }
    const QPixmap pixmap = QPixmap::fromImage(createSvgImageWithCustomColor(fileName, customColor, originalSize, requestedSize));
    // A failure is not cached, so the next call tries again.
    if (!pixmap.isNull()) {
        QPixmapCache::insert(key, pixmap);
    }
    return pixmap;
}

QPixmap pixmapForBackground(const QString &fileName, const QColor &backgroundColor)
{
    // Validity is tested first, so isDarkColor is asked only about real colours.
    const QColor color = !backgroundColor.isValid() || GuiTheme::isDarkColor(backgroundColor) ? QColor(Qt::white) : QColor(Qt::black);
    return pixmapForColor(fileName, color);
}

}
