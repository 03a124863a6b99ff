#include "gui/tray/trayqml.h"

#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickImageProvider>
#include <QtSvg/QSvgRenderer>

namespace FRW {

Q_LOGGING_CATEGORY(lcTrayImages, "brimvale.gui.tray.images", QtInfoMsg)

namespace {
    constexpr QSize defaultSize(64, 64);

    QImage renderSvg(const QString &path, const QSize &requested, const QColor &color)
    {
        QSvgRenderer renderer(path);
        if (!renderer.isValid()) {
            return QImage();
        }
        const QSize size = requested.isValid() && !requested.isEmpty() ? requested : defaultSize;
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        if (color.isValid()) {
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(image.rect(), color);
        }
        return image;
    }

    // "image://svgimage-custom-color/<name>.svg/<colour>"
    class SvgImageProvider : public QQuickImageProvider
    {
    public:
        SvgImageProvider()
            : QQuickImageProvider(QQuickImageProvider::Image)
        {
        }

        QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override
        {
            const int slash = id.lastIndexOf(QLatin1Char('/'));
            const QString name = slash > 0 ? id.left(slash) : QString();
            const QColor color(slash > 0 ? id.mid(slash + 1) : QString());
            if (name.isEmpty() || !color.isValid()) {
                qCWarning(lcTrayImages) << "Image id is incorrect!";
                return QImage();
            }
            const QString base = QStringLiteral(":/client/theme/");
            for (const QString &folder : {QString(), QStringLiteral("black/"), QStringLiteral("white/"), QStringLiteral("colored/")}) {
                if (QFile::exists(base + folder + name)) {
                    const QImage image = renderSvg(base + folder + name, requestedSize, color);
                    if (size) {
                        *size = image.size();
                    }
                    return image;
                }
            }
            qCWarning(lcTrayImages) << "Failed to find base SVG file for" << name;
            return QImage();
        }
    };

    // "image://tray-image-provider/<source>;<source>[/<colour>]": the first
    // source that gives an image. Theme resources are drawn here; other
    // sources give nothing, so the next one is tried.
    class TrayImageProvider : public QQuickImageProvider
    {
    public:
        TrayImageProvider()
            : QQuickImageProvider(QQuickImageProvider::Image)
        {
        }

        QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override
        {
            for (const QString &source : id.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
                if (!source.startsWith(QLatin1String(":/client"))) {
                    continue;
                }
                const QImage image = source.endsWith(QLatin1String(".svg")) ? renderSvg(source, requestedSize, QColor())
                                                                            : QImage(source);
                if (!image.isNull()) {
                    if (size) {
                        *size = image.size();
                    }
                    return image;
                }
            }
            return QImage();
        }
    };
}

void prepareTrayQmlEngine(QQmlEngine *engine)
{
    if (!engine) {
        return;
    }
    // The modules compiled into the program, and the "Style" module.
    for (const QString &path : {QStringLiteral("qrc:/qt/qml"), QStringLiteral("qrc:/qml/theme")}) {
        if (!engine->importPathList().contains(path)) {
            engine->addImportPath(path);
        }
    }
    if (!engine->imageProvider(QStringLiteral("svgimage-custom-color"))) {
        engine->addImageProvider(QStringLiteral("svgimage-custom-color"), new SvgImageProvider);
    }
    if (!engine->imageProvider(QStringLiteral("tray-image-provider"))) {
        engine->addImageProvider(QStringLiteral("tray-image-provider"), new TrayImageProvider);
    }
}

}
