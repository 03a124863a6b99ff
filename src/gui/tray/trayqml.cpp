/*
 * Equips a QML engine with import paths and three image providers, and decides which account a
 * picture's URL belongs to. The first provider draws a coloured SVG at once; the other two return
 * a response object for each request. Those responses do their account lookups and start their
 * network jobs on the account manager's thread, then return to their own thread with the data.
 * Each path has to end in finish(), which stores the image and queues the signal that makes the
 * engine collect it through textureFactory().
 */
#include "gui/tray/trayqml.h"

#include "gui/account/accountmanager.h"
#include "gui/activity/activity.h"
#include "gui/tray/iconutils.h"
#include "gui/tray/usermodel.h"
#include "libsync/account/account.h"
#include "libsync/network/abstractnetworkjob.h"
#include "libsync/network/avatarjob.h"
#include "gui/account/avatarimage.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMimeDatabase>
#include <QtCore/QPointer>
#include <QtCore/QThreadPool>
#include <QtGui/QColor>
#include <QtGui/QIcon>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtNetwork/QNetworkReply>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickImageProvider>
#include <QtSvg/QSvgRenderer>

namespace FRW {

Q_LOGGING_CATEGORY(lcSvgImageProvider, "brimvale.gui.svgimageprovider", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTrayImages, "brimvale.gui.tray.images", QtInfoMsg)

namespace {
    // Used when a request names no usable size.
    constexpr QSize defaultProviderSize(64, 64);
    constexpr QSize fallbackAvatarSize(128, 128);
    constexpr int defaultAvatarFetchSize = 64;

    // "image://svgimage-custom-color/<name>.svg[/<colour>]", black without a colour.
    class SvgImageProvider : public QQuickImageProvider
    {
    public:
        SvgImageProvider()
            : QQuickImageProvider(QQuickImageProvider::Image)
        {
        }

        QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override
        {
            // "bell.svg/red" gives the file "bell.svg" and the colour red; "bell.svg" alone is
            // drawn in black. Parts after the second are ignored, and a second part that is no
            // colour fails the request.
            const QStringList parts = id.split(QLatin1Char('/'), Qt::SkipEmptyParts);
            if (parts.isEmpty()) {
                qCWarning(lcSvgImageProvider) << "Image id is incorrect!";
                return QImage();
            }
            const QString fileName = parts.first();
            const QColor color = parts.size() == 1 ? QColor(Qt::black) : QColor::fromString(parts.at(1));
            if (fileName.isEmpty() || !color.isValid()) {
                qCWarning(lcSvgImageProvider) << "Image id is incorrect!";
                return QImage();
            }
            // The engine may pass no size object at all. One that holds an empty size is set to 64
            // x 64 before the drawing helper receives it.
            if (size && (size->width() < 1 || size->height() < 1)) {
                *size = defaultProviderSize;
            }
            return Ui::IconUtils::createSvgImageWithCustomColor(fileName, color, size, requestedSize);
        }
    };

    // Scales to the largest rectangle that fits and centres it: 100 x 50 in 64 x 64 becomes 64 x
    // 32 at (0, 16). Without a valid natural size the whole target is filled.
    QRectF fitInto(const QSize &natural, const QSize &target)
    {
        if (!natural.isValid() || !target.isValid()) {
            return QRectF(QPointF(0, 0), target);
        }
        const QSizeF scaled = QSizeF(natural).scaled(target, Qt::KeepAspectRatio);
        return QRectF(QPointF((target.width() - scaled.width()) / 2.0, (target.height() - scaled.height()) / 2.0), scaled);
    }

    // A picture among the program's resources, drawn at the size.
    QImage localImage(const QString &path, const QSize &size)
    {
        // SVGs are drawn on a canvas of exactly the requested size. Other formats go through
        // QIcon, whose pixmap may be smaller than asked. A null result tells
        // processNextCandidate() to move on to the next source.
        if (path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
            QSvgRenderer renderer(path);
            if (!renderer.isValid()) {
                return QImage();
            }
            QImage image(size, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            renderer.render(&painter, fitInto(renderer.defaultSize(), size));
            return image;
        }
        return QIcon(path).pixmap(size).toImage();
    }

    // A local file's type icon: the desktop's icon theme's when it has one,
    // else the program's own.
    QImage fileIcon(const QString &localPath, const QSize &size)
    {
        const QFileInfo info(localPath);
        const QMimeDatabase mimeDb;
        const QMimeType type = info.isDir() ? mimeDb.mimeTypeForName(QStringLiteral("inode/directory")) : mimeDb.mimeTypeForFile(info);
        // The exact icon is tried before the general one, for a PNG "image-png" and then
        // "image-x-generic". A theme can list an icon and still yield no pixels, hence the null
        // check.
        for (const QString &name : {type.iconName(), type.genericIconName()}) {
            if (QIcon::hasThemeIcon(name)) {
                const QImage image = QIcon::fromTheme(name).pixmap(size).toImage();
                if (!image.isNull()) {
                    return image;
                }
            }
        }
        return localImage(Activity::themeFileTypeIconPath(type), size);
    }

    // Returns the first account whose address covers the URL, or null when none does; the caller
    // then sends no request.
    AccountPtr accountForImageUrl(const QUrl &url)
    {
        const auto accounts = AccountManager::instance()->accounts();
        for (const AccountStatePtr &state : accounts) {
            if (state && state->account() && imageUrlBelongsToAccount(url, state->account()->url())) {
                return state->account();
            }
        }
        return AccountPtr();
    }

    // One request of "tray-image-provider": the first candidate that gives data.
    class AsyncImageResponse : public QQuickImageResponse
    {
    public:
        // The id holds sources separated by semicolons, with an optional colour after the last
        // slash. ":/client/a.svg;:/client/b.svg/red" sets the colour red and leaves the candidates
        // ":/client/a.svg" and ":/client/b.svg". A last part that is no colour name, such as
        // "b.svg", stays in its path.
        AsyncImageResponse(const QString &id, const QSize &requestedSize)
            : _requestedSize(requestedSize)
        {
            if (id.isEmpty()) {
                // Even a request that can't succeed has to finish, because the engine waits for
                // the signal.
                finish(QImage());
                return;
            }
            QString sources = id;
            const QStringList parts = id.split(QLatin1Char('/'), Qt::SkipEmptyParts);
            if (!parts.isEmpty()) {
                const QColor color = QColor::fromString(parts.last());
                if (color.isValid()) {
                    _color = color;
                    sources.remove(QLatin1Char('/') + parts.last());
                }
            }
            _candidates = sources.split(QLatin1Char(';'), Qt::SkipEmptyParts);
            if (_candidates.isEmpty()) {
                finish(QImage());
                return;
            }
            // Accounts live on the main thread: every candidate is looked
            // at there, the reply's data back here.
            QMetaObject::invokeMethod(AccountManager::instance(), [self = QPointer<AsyncImageResponse>(this)] {
                if (self) {
                    self->processNextCandidate();
                }
            });
        }

        QQuickTextureFactory *textureFactory() const override { return QQuickTextureFactory::textureFactoryForImage(_image); }

    private:
        // Queued: the engine connects to the response only after it is made.
        void finish(const QImage &image)
        {
            _image = image;
            QMetaObject::invokeMethod(this, &QQuickImageResponse::finished, Qt::QueuedConnection);
        }

        // An Image without a source size asks for no size: the provider's own then.
        QSize imageSize() const
        {
            return _requestedSize.width() > 0 && _requestedSize.height() > 0 ? _requestedSize : defaultProviderSize;
        }

        // On the main thread.
        void processNextCandidate()
        {
            // Every source has been used up, so the request ends with a null image.
            if (_next < 0 || _next >= _candidates.size()) {
                finishFromMainThread(QImage());
                return;
            }
            const QString candidate = _candidates.at(_next);
            if (candidate.startsWith(QLatin1String(":/client"))) {
                const QImage image = localImage(candidate, imageSize());
                // A missing or broken resource costs no round trip: the next candidate is tried
                // within the same call, and the recursion is no deeper than the list is long.
                if (image.isNull()) {
                    ++_next;
                    processNextCandidate();
                    return;
                }
                finishFromMainThread(image);
                return;
            }
            if (candidate.startsWith(QLatin1String(":/fileicon"))) {
                // The prefix ":/fileicon" is 10 characters long, so ":/fileicon/home/a.txt" leaves
                // "/home/a.txt".
                finishFromMainThread(fileIcon(candidate.mid(10), imageSize()));
                return;
            }
            const QUrl url = QUrl(candidate, QUrl::TolerantMode);
            // A candidate without a scheme can't be matched to a server, so it is not looked up
            // among the accounts.
            const AccountPtr account = url.isValid() && !url.scheme().isEmpty() ? accountForImageUrl(url) : AccountPtr();
            if (!account) {
                finishFromMainThread(QImage());
                return;
            }
            // Advanced before the request goes out, so that a failed reply resumes with the
            // following candidate and not with this one again.
            ++_next;
            QNetworkReply *reply = account->sendRawRequest(QByteArrayLiteral("GET"), url);
            AbstractNetworkJob::boundReplySize(reply);
            // The reply is the context object, so this handler runs and releases the reply even
            // when the response has been deleted in the meantime. The data is read before that and
            // copied into the call that carries it to the response's thread.
            QObject::connect(reply, &QNetworkReply::finished, reply, [self = QPointer<AsyncImageResponse>(this), reply] {
                // An error page is no image: the next candidate is asked.
                const QByteArray data = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
                reply->deleteLater();
                if (self) {
                    QMetaObject::invokeMethod(self.data(), [self, data] {
                        if (self) {
                            self->processReplyData(data);
                        }
                    });
                }
            });
        }

        // Hands the image over to the response's own thread, where _image is written. With the
        // response as context, a call still queued when it is deleted is dropped.
        void finishFromMainThread(const QImage &image)
        {
            QMetaObject::invokeMethod(this, [this, image] { finish(image); });
        }

        void tryNextCandidate()
        {
            QMetaObject::invokeMethod(AccountManager::instance(), [self = QPointer<AsyncImageResponse>(this)] {
                if (self) {
                    self->processNextCandidate();
                }
            });
        }

        void processReplyData(const QByteArray &data)
        {
            // An empty body, which also stands for a failed request, and an empty JSON list both
            // mean that there is no picture here.
            if (data.isEmpty() || data == "[]") {
                tryNextCandidate();
                return;
            }
            const QMimeType type = QMimeDatabase().mimeTypeForData(data);
            // SVG is recognised by its content and rendered below; anything else must be a format
            // QImage can read, or the next candidate gets its turn.
            if (!type.isValid() || !type.inherits(QStringLiteral("image/svg+xml"))) {
                QImage image = QImage::fromData(data);
                if (image.isNull()) {
                    tryNextCandidate();
                    return;
                }
                if (_requestedSize.isValid()) {
                    image = image.scaled(_requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
                }
                finish(image);
                return;
            }
            QSvgRenderer renderer;
            if (!renderer.load(data)) {
                tryNextCandidate();
                return;
            }
            const QSize size = imageSize();
            QImage rendered(size, QImage::Format_ARGB32);
            rendered.fill(Qt::transparent);
            {
                QPainter painter(&rendered);
                renderer.render(&painter, fitInto(renderer.defaultSize(), size));
            }
            if (!_color.isValid()) {
                finish(rendered);
                return;
            }
            QImage coloured(size, QImage::Format_ARGB32);
            // The canvas starts as solid colour, and DestinationIn then keeps it just where the
            // rendered SVG is opaque. The drawing thus acts as a stencil, and its own colours
            // disappear.
            coloured.fill(_color);
            QPainter painter(&coloured);
            painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            painter.drawImage(0, 0, rendered);
            painter.end();
            finish(coloured);
        }

        // Null until finish() is called, and null afterwards when no source gave a picture.
        QImage _image;
        QStringList _candidates;
        QSize _requestedSize;
        // Invalid when the id names no colour. It is applied to SVGs received from a server;
        // resources, file type icons and raster pictures keep their own colours.
        QColor _color;
        // Index of the candidate to look at next; it survives the wait for a reply and is how the
        // search resumes.
        int _next = 0;
    };

    class TrayImageProvider : public QQuickAsyncImageProvider
    {
    public:
        QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override
        {
            // The engine takes over the response and deletes it when done, so it is created
            // without a parent.
            return new AsyncImageResponse(id, requestedSize);
        }
    };

    // One request of "avatars".
    class ImageResponse : public QQuickImageResponse
    {
    public:
        // Accepts three kinds of id: one of two fixed names for a fallback picture, "user-id="
        // with a user and an account for a picture from the server, and otherwise a number for a
        // picture the user model holds.
        ImageResponse(const QString &id, const QSize &requestedSize, QThreadPool *)
        {
            if (id == QLatin1String("fallbackWhite") || id == QLatin1String("fallbackBlack")) {
                const QString path = id == QLatin1String("fallbackWhite") ? QStringLiteral(":/client/theme/white/user.svg")
                                                                           : QStringLiteral(":/client/theme/black/user.svg");
                finish(localImage(path, fallbackAvatarSize));
                return;
            }
            if (id.startsWith(QLatin1String("user-id="))) {
                const QString rest = id.split(QLatin1Char('=')).last();
                // "user-id=u1/local-account:acc1" gives the user "u1" and the account "acc1".
                // Without the separator the list has one piece, which then serves as both.
                const QStringList pieces = rest.split(QStringLiteral("/local-account:"));
                const QString userId = pieces.first();
                const QString accountName = pieces.last();
                // The picture is requested by width alone; a missing width becomes 64.
                const int size = requestedSize.width() < 1 ? defaultAvatarFetchSize : requestedSize.width();
                // The account list belongs to the main thread.
                QMetaObject::invokeMethod(AccountManager::instance(), [self = QPointer<ImageResponse>(this), userId, accountName, size] {
                    const AccountStatePtr state = AccountManager::instance()->account(accountName);
                    if (!state || !state->account()) {
                        qCWarning(lcTrayImages) << "Invalid account:" << accountName;
                        if (self) {
                            // An unknown account must still finish the request. The call goes to
                            // the response's thread, and self is checked again there because the
                            // response may have been deleted while the call was queued.
                            QMetaObject::invokeMethod(self.data(), [self] {
                                if (self) {
                                    self->finish(QImage());
                                }
                            });
                        }
                        return;
                    }
                    auto *job = new AvatarJob(state->account(), userId, size);
                    // Connected before the job starts, so that its result can't be missed. The job
                    // is the context, so it may outlive the response, in which case the data is
                    // simply dropped.
                    QObject::connect(job, &AvatarJob::avatarData, job, [self](const QByteArray &data) {
                        if (self) {
                            QMetaObject::invokeMethod(self.data(), [self, data] {
                                if (self) {
                                    self->finish(AvatarImage::circularFromData(data));
                                }
                            });
                        }
                    });
                    job->start();
                });
                return;
            }
            // An id that is not a number converts to 0 and so asks for the picture at index 0.
            finish(UserModel::avatarSnapshot(id.toInt()));
        }

        QQuickTextureFactory *textureFactory() const override { return QQuickTextureFactory::textureFactoryForImage(_image); }

    private:
        // Queued: the engine connects to the response only after it is made.
        void finish(const QImage &image)
        {
            _image = image;
            QMetaObject::invokeMethod(this, &QQuickImageResponse::finished, Qt::QueuedConnection);
        }

        QImage _image;
    };

    class ImageProvider : public QQuickAsyncImageProvider
    {
    public:
        QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override
        {
            return new FRW::ImageResponse(id, requestedSize, &_pool);
        }

    private:
        QThreadPool _pool;
    };
}

// True when scheme, host, port and path all place the picture under the account's address.
// accountForImageUrl() uses this to decide whose connection may fetch a URL.
bool imageUrlBelongsToAccount(const QUrl &imageUrl, const QUrl &accountUrl)
{
    if (!imageUrl.isValid() || !accountUrl.isValid()) {
        return false;
    }
    if (imageUrl.scheme().compare(accountUrl.scheme(), Qt::CaseInsensitive) != 0
        || imageUrl.host().compare(accountUrl.host(), Qt::CaseInsensitive) != 0) {
        return false;
    }
    // Fills in a port that a URL leaves out, so an https address without a port equals the same
    // one with 443.
    const int defaultPort = accountUrl.scheme() == QLatin1String("http") ? 80 : 443;
    if (imageUrl.port(defaultPort) != accountUrl.port(defaultPort)) {
        return false;
    }
    QString base = accountUrl.path();
    // The closing slash makes the comparison stop at a whole path segment: an account at "/cloud"
    // accepts "/cloud/a.png" but not "/cloudy/a.png".
    if (!base.endsWith(QLatin1Char('/'))) {
        base += QLatin1Char('/');
    }
    QString path = imageUrl.path();
    if (path.isEmpty()) {
        path = QStringLiteral("/");
    }
    // Dot segments could climb out of the account's path.
    if (path.contains(QLatin1String("/../")) || path.endsWith(QLatin1String("/.."))) {
        return false;
    }
    // The second test admits the account's own path written without its slash: "/cloud" plus "/"
    // equals "/cloud/".
    return path.startsWith(base) || path + QLatin1Char('/') == base;
}

// Can be called again for the same engine: paths and providers already present are left alone. A
// null engine is ignored.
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
    if (!engine->imageProvider(QStringLiteral("avatars"))) {
        engine->addImageProvider(QStringLiteral("avatars"), new ImageProvider);
    }
}

}
