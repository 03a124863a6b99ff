// The tray's QML image providers against the development server: theme
// icons in a colour ("svgimage-custom-color"), the first image of a list of
// sources ("tray-image-provider", only from the accounts' own servers), and
// account and user pictures ("avatars"), loaded through a real engine.
#include "guifixture.h"

#include "gui/tray/iconutils.h"
#include "gui/tray/trayqml.h"
#include "gui/tray/user.h"
#include "gui/tray/usermodel.h"
#include "testutils/testmain.h"

#include <QtCore/QBuffer>
#include <QtCore/QTemporaryDir>
#include <QtQml/QQmlComponent>

#include <atomic>
#include <thread>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickImageProvider>

using namespace FRW;
using namespace GuiTest;

namespace {
// Drives the tray's image providers directly through one shared QQmlEngine, with a development
// server and one connected account behind them. initTestCase prepares the engine, starts the
// server and waits for the connection, so it has to succeed before the cases that fetch pictures
// can mean anything. Two helpers hide the difference between the asynchronous providers and the
// synchronous one, and a null image stands for failure in both. The server's request log is kept
// for the whole run, so the cases use it to prove what was asked and what was not.
const QByteArray whiteSquareSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\" fill=\"#000000\"/></svg>";

// One request of an asynchronous provider, to its end.
QImage loadAsync(QQmlEngine &engine, const QString &provider, const QString &id, const QSize &size)
{
    // The cast is unchecked: the name must belong to a provider registered on this engine as an
    // asynchronous one.
    auto *async = static_cast<QQuickAsyncImageProvider *>(engine.imageProvider(provider));
    // The caller owns the response, as the QML engine would in a normal load, so it is held here
    // until the image has been taken out.
    std::unique_ptr<QQuickImageResponse> response(async->requestImageResponse(id, size));
    QSignalSpy finished(response.get(), &QQuickImageResponse::finished);
    // The signal may come from another thread as soon as the spy exists. The count is looked at
    // first because wait() returns true only for a further emission and would otherwise sit out
    // the 20 seconds.
    if (finished.isEmpty() && !finished.wait(20000)) {
        return QImage();
    }
    // The factory may be asked for only after finished, and it too belongs to the caller. No
    // factory gives a null image, the same answer as a timeout, so callers need a single isNull()
    // check.
    std::unique_ptr<QQuickTextureFactory> texture(response->textureFactory());
    return texture ? texture->image() : QImage();
}

QImage loadSvg(QQmlEngine &engine, const QString &id, QSize *size, const QSize &requested)
{
    // This provider is synchronous: requestImage runs in the calling thread and returns the image
    // itself, with size as an extra output.
    auto *provider = static_cast<QQuickImageProvider *>(engine.imageProvider(QStringLiteral("svgimage-custom-color")));
    return provider->requestImage(id, size, requested);
}
}

class TestTrayImageProviders : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    // Held by pointer because the server starts in initTestCase and has to stop at a chosen point
    // in cleanupTestCase, not when the test object dies.
    std::unique_ptr<Server> _server;
    AccountStatePtr _state;
    // Declared last and so destroyed first, while the folders and the account state above still
    // exist.
    QQmlEngine _engine;

    // Counts since the server started, over all cases so far. An exact count is therefore only
    // sound for a path that a single case asks for.
    int requestsTo(const QString &path) const { return int(_server->requests("GET", path).size()); }

private slots:
    void initTestCase()
    {
        prepareTrayQmlEngine(&_engine);
        _server = std::make_unique<Server>();
        // One wildcard route serves all icon names: a path ending in empty.svg answers "[]", the
        // others get the same square, whose fill is black. square.svg therefore needs no route of
        // its own.
        _server->server.addRoute("GET", QStringLiteral("/icons/*"), [](const DevServer::Request &rq, DevServer::Response &rs, const QString &) {
            if (rq.path().endsWith(QLatin1String("empty.svg"))) {
                rs.body = "[]";
                return;
            }
            rs.setHeader("Content-Type", "image/svg+xml");
            rs.body = whiteSquareSvg;
        });
        _state = AccountStatePtr(AccountManager::instance()->addAccount(webflowAccount(_server->url())));
        // Connecting runs through the event loop, so the wait must keep it turning; the later
        // cases take a connected account for granted.
        QTRY_VERIFY_WITH_TIMEOUT(_state->isConnected(), 20000);
    }

    void cleanupTestCase()
    {
        // The account goes first, while its server still answers; only then is the server stopped.
        AccountManager::instance()->removeAccountState(_state.data());
        _server.reset();
    }

    // "more.svg/#000000" is the black file as it is; another colour recolours,
    // with the colour's alpha; a bad colour or id gives nothing.
    void svgIdsInColours()
    {
        QSize size;
        // Pixel (8, 8) is the middle of the 16 x 16 image, inside the drawn shape and away from
        // its smoothed edges.
        const QImage black = loadSvg(_engine, QStringLiteral("more.svg/#000000"), &size, QSize(16, 16));
        QCOMPARE(black.size(), QSize(16, 16));
        QCOMPARE(black.pixelColor(8, 8).name(), QStringLiteral("#000000"));

        const QImage red = loadSvg(_engine, QStringLiteral("more.svg/#ff0000"), &size, QSize(16, 16));
        QCOMPARE(red.pixelColor(8, 8).name(), QStringLiteral("#ff0000"));
        // With eight digits the first pair is the alpha: 0x80 is 128, and 126 to 130 pass, which
        // leaves room for rounding while the image is painted.
        const QImage half = loadSvg(_engine, QStringLiteral("more.svg/#80ff0000"), &size, QSize(16, 16));
        QVERIFY(qAbs(half.pixelColor(8, 8).alpha() - 0x80) <= 2);

        // Three different failures: a colour that cannot be read, an id of separators only, and a
        // well-formed id for a missing file. Each must give a null image, not an empty one of 16 x
        // 16.
        QVERIFY(loadSvg(_engine, QStringLiteral("more.svg/notacolour"), &size, QSize(16, 16)).isNull());
        QVERIFY(loadSvg(_engine, QStringLiteral("///"), &size, QSize(16, 16)).isNull());
        QVERIFY(loadSvg(_engine, QStringLiteral("no-such-icon.svg/#ff0000"), &size, QSize(16, 16)).isNull());
        // No requested size, no size given: 64 x 64.
        size = QSize();
        QCOMPARE(loadSvg(_engine, QStringLiteral("more.svg/#ff0000"), &size, QSize()).size(), QSize(64, 64));
        // A file name alone is black.
        QCOMPARE(loadSvg(_engine, QStringLiteral("more.svg"), &size, QSize(16, 16)).pixelColor(8, 8).name(), QStringLiteral("#000000"));
    }

    void imageUrlsBelongToTheirAccount_data()
    {
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("account");
        QTest::addColumn<bool>("belongs");
        QTest::newRow("below the root") << "https://a.example/apps/x.svg" << "https://a.example" << true;
        QTest::newRow("below a sub path") << "https://a.example/cloud/x.svg" << "https://a.example/cloud" << true;
        // The image's text begins with the account's whole URL, so comparing the strings by prefix
        // would wrongly accept it; the hosts must be equal.
        QTest::newRow("a longer host") << "https://a.example.evil.net/x" << "https://a.example" << false;
        // "/cloudy" begins with "/cloud": the account's path has to end at a slash in the image's
        // path.
        QTest::newRow("a sibling path") << "https://a.example/cloudy/x" << "https://a.example/cloud" << false;
        QTest::newRow("another port") << "https://a.example:8443/x" << "https://a.example" << false;
        // 443 is the default port of https, so a URL with it and one without name the same server.
        QTest::newRow("default port spelled out") << "https://a.example:443/x" << "https://a.example" << true;
        QTest::newRow("another scheme") << "http://a.example/x" << "https://a.example" << false;
        // The ".." has to be resolved before the paths are compared: "/cloud/../x" is "/x", which
        // is outside "/cloud".
        QTest::newRow("climbing out") << "https://a.example/cloud/../x" << "https://a.example/cloud" << false;
        // What stands before the @ is user info; the host here is evil.net.
        QTest::newRow("user info") << "https://a.example@evil.net/x" << "https://a.example" << false;
    }

    void imageUrlsBelongToTheirAccount()
    {
        QFETCH(QString, image);
        QFETCH(QString, account);
        QTEST(imageUrlBelongsToAccount(QUrl(image), QUrl(account)), "belongs");
    }

    // The first source that gives data wins; "[]" moves on; a server
    // without account gives nothing and is never asked.
    void trayImagesFromTheAccountsServers()
    {
        const QString base = _server->url().toString();
        // Two sources joined by a semicolon. The square is black on the server, so white in the
        // middle shows that the second source was used and that its "/#ffffff" was applied.
        const QImage image = loadAsync(_engine, QStringLiteral("tray-image-provider"),
            base + QStringLiteral("/icons/empty.svg;") + base + QStringLiteral("/icons/square.svg/#ffffff"), QSize(20, 20));
        QCOMPARE(image.size(), QSize(20, 20));
        QCOMPARE(image.pixelColor(10, 10).name(), QStringLiteral("#ffffff"));
        QCOMPARE(requestsTo(QStringLiteral("/icons/empty.svg")), 1);
        QCOMPARE(requestsTo(QStringLiteral("/icons/square.svg")), 1);

        // The total is compared, not the count of one path, so a request sent to the account's own
        // server instead would show whatever its path.
        const int before = int(_server->server.requests().size());
        QVERIFY(loadAsync(_engine, QStringLiteral("tray-image-provider"), QStringLiteral("http://127.0.0.2:9/icons/square.svg"), QSize(20, 20))
                    .isNull());
        QCOMPARE(int(_server->server.requests().size()), before);

        // A resource keeps its own colours.
        const QImage resource =
            loadAsync(_engine, QStringLiteral("tray-image-provider"), QStringLiteral(":/client/theme/black/more.svg/#ff0000"), QSize(16, 16));
        QCOMPARE(resource.pixelColor(8, 8).name(), QStringLiteral("#000000"));
    }

    // Fallback pictures at 128 x 128; another user's picture fetched at 64 px
    // through the named account; an unknown account id gives nothing.
    void avatars()
    {
        // A size of 20 x 20 and no size at all both end at 128 x 128: the fallback pictures ignore
        // the request.
        QCOMPARE(loadAsync(_engine, QStringLiteral("avatars"), QStringLiteral("fallbackWhite"), QSize(20, 20)).size(), QSize(128, 128));
        QCOMPARE(loadAsync(_engine, QStringLiteral("avatars"), QStringLiteral("fallbackBlack"), QSize()).size(), QSize(128, 128));

        const QString id = QStringLiteral("user-id=alice/local-account:") + _state->account()->displayName();
        const QImage picture = loadAsync(_engine, QStringLiteral("avatars"), id, QSize());
        QVERIFY(!picture.isNull());
        bool asked64 = false;
        for (const auto &r : _server->server.requests()) {
            // Either form of avatar address will do, as long as it names alice and 64 pixels.
            asked64 = asked64 || r.path == QLatin1String("/index.php/avatar/alice/64") || r.path.endsWith(QLatin1String("/avatars/alice/64.png"));
        }
        QVERIFY(asked64);
        QVERIFY(loadAsync(_engine, QStringLiteral("avatars"), QStringLiteral("user-id=bob/local-account:nobody"), QSize()).isNull());
        QVERIFY(loadAsync(_engine, QStringLiteral("avatars"), QStringLiteral("4711"), QSize()).isNull());
    }

    // File type icons: a local file's (the file details and conflict
    // windows ask without a size), and the server's type icon that falls
    // back to the theme's when the server has none (a 404 page is no image).
    void fileTypeIcons()
    {
        QTemporaryDir dir;
        // The space and the # are part of the file name. The id carries the path as plain text, so
        // neither may be taken for a separator.
        const QString pdf = dir.filePath(QStringLiteral("report #1.pdf"));
        QFile(pdf).open(QIODevice::WriteOnly);
        const QImage unsized = loadAsync(_engine, QStringLiteral("tray-image-provider"), QStringLiteral(":/fileicon") + pdf, QSize());
        QCOMPARE(unsized.size(), QSize(64, 64));
        QVERIFY(unsized.pixelColor(32, 40).alpha() > 0);
        // notes.txt is never created: the icon must come from the name alone, at the size asked
        // for.
        QCOMPARE(loadAsync(_engine, QStringLiteral("tray-image-provider"), QStringLiteral(":/fileicon") + dir.filePath(QStringLiteral("notes.txt")),
                     QSize(24, 24))
                     .size(),
            QSize(24, 24));

        const QString themed = QStringLiteral(":/client/theme/filetypes/application-pdf.svg");
        const QString serverIcon = _server->url().toString() + QStringLiteral("/index.php/apps/theming/img/core/filetypes/application-pdf.svg");
        const QImage fallen = loadAsync(_engine, QStringLiteral("tray-image-provider"), serverIcon + QLatin1Char(';') + themed, QSize(32, 32));
        QCOMPARE(fallen.size(), QSize(32, 32));
        QCOMPARE(fallen.pixelColor(16, 8).name(), QStringLiteral("#d3333e"));
        // The colour check above would also pass if the server were skipped; this proves that it
        // was asked before the theme's icon was used.
        QVERIFY(requestsTo(QStringLiteral("/index.php/apps/theming/img/core/filetypes/application-pdf.svg")) >= 1);
    }

    // The account-id form ("image://avatars/<account id>") answers from the
    // image loader's thread with the account's picture, and reading it there
    // while the main thread changes pictures gives one of them whole.
    void avatarsByAccountIdFromTheImageThread()
    {
        UserModel *users = UserModel::instance();
        QTRY_VERIFY(users->findUserForAccount(_state.data()));
        User *user = users->findUserForAccount(_state.data());
        // Builds the bytes a server would send, a real 48 x 48 PNG of one colour, so that any
        // single pixel tells which picture it came from.
        const auto square = [](const QColor &colour) {
            QImage image(48, 48, QImage::Format_ARGB32);
            image.fill(colour);
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            return png;
        };
        _state->account()->setAvatarData(square(Qt::red));
        QTRY_VERIFY(!user->avatarUrl().isEmpty());
        QCOMPARE(user->avatarUrl(), QStringLiteral("image://avatars/") + _state->account()->id());

        QQmlComponent component(&_engine);
        // Without the cache the picture has to come from the provider, and asynchronous makes the
        // engine load it off the main thread.
        component.setData("import QtQuick\nImage { cache: false; asynchronous: true }", QUrl());
        std::unique_ptr<QObject> image(component.createWithInitialProperties({{QStringLiteral("source"), QUrl(user->avatarUrl())}}));
        QVERIFY2(image, qPrintable(component.errorString()));
        QTRY_COMPARE_WITH_TIMEOUT(image->property("status").toInt(), 1 /* Image.Ready */, 20000);
        QCOMPARE(image->property("implicitWidth").toReal(), 48.0);

        const int id = _state->account()->id().toInt();
        std::atomic<bool> done{false};
        std::atomic<int> torn{0};
        std::atomic<int> reads{0};
        std::thread reader([&] {
            while (!done) {
                const QImage seen = UserModel::avatarSnapshot(id);
                const QRgb centre = seen.isNull() ? 0 : seen.pixel(24, 24);
                // A picture was set before this thread started, so a null image is as wrong as a
                // foreign colour; each replacement must appear as a whole.
                if (seen.isNull() || (centre != QColor(Qt::red).rgb() && centre != QColor(Qt::blue).rgb())) {
                    ++torn;
                }
                ++reads;
            }
        });
        // Even rounds set red and odd ones blue, so the picture changes on each round after the
        // first. processEvents runs what the change has queued on the main thread.
        for (int i = 0; i < 300; ++i) {
            _state->account()->setAvatarData(square(i % 2 ? Qt::blue : Qt::red));
            QCoreApplication::processEvents();
        }
        // Demands more than 300 reads before stopping, so the case cannot pass because the reader
        // hardly ran.
        QTRY_VERIFY(reads > 300);
        done = true;
        // Joined before torn is judged and before the locals the thread holds by reference go out
        // of scope.
        reader.join();
        QCOMPARE(torn.load(), 0);
    }
};

HALVIK_TEST_MAIN(TestTrayImageProviders)
#include "test_tray_image_providers.moc"
