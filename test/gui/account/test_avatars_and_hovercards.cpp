// Avatars as the program shows them (decoded from the server's bytes, cropped
// to a circle) and the profile hover card with its action icons, against the
// development server.

#include "testutils/networkjobfixture.h"

#include "gui/account/avatarimage.h"
#include "gui/account/ocsprofileconnector.h"
#include "gui/guitheme.h"
#include "libsync/network/avatarjob.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QBuffer>
#include <QtGui/QPixmapCache>

using namespace FRW;
using namespace NetworkJobTest;

namespace {

// A well-formed picture, so when the icon made from it below is refused, the reason is the XML
// declaration put in front of it.
const QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\"><rect width=\"16\" height=\"16\" fill=\"red\"/></svg>";

// Returns a null image in two cases: the job never sent its data, or the bytes it sent could not
// be decoded. The outcome of the wait is not looked at because the empty spy already tells the
// first case.
QImage fetchAvatar(Fixture &f, const QString &user, int size)
{
    auto *job = new AvatarJob(f.account, user, size);
    QSignalSpy spy(job, &AvatarJob::avatarData);
    job->start();
    NetworkJobTest::waitFor(spy);
    return spy.isEmpty() ? QImage() : AvatarImage::decode(spy[0][0].toByteArray());
}

}

class TestAvatarsAndHovercards : public QObject
{
    Q_OBJECT

private slots:
    // Covers an unknown user, an empty body and bytes that are no picture, and then a working
    // avatar as the counterpart.
    void avatarFailuresGiveANullImage()
    {
        Fixture f;
        f.account->setServerVersion(QStringLiteral("30.0.0"));
        TestUtils::MessageCollector log;
        // The success line is a debug message, so its category has to be enabled. Otherwise its
        // absence after the failures would say nothing.
        QLoggingCategory::setFilterRules(QStringLiteral("brimvale.gui.avatar.debug=true"));
        QVERIFY(fetchAvatar(f, QStringLiteral("nobody"), 64).isNull()); // 404
        f.answer("GET", QStringLiteral("/remote.php/dav/avatars/alice/32.png"), 200);
        QVERIFY(fetchAvatar(f, QStringLiteral("alice"), 32).isNull()); // empty body
        f.answer("GET", QStringLiteral("/remote.php/dav/avatars/alice/33.png"), 200, {}, "not a picture");
        QVERIFY(fetchAvatar(f, QStringLiteral("alice"), 33).isNull());
        // None of the three failures may have logged a success; the line may appear only after the
        // good avatar that follows.
        QVERIFY(!log.contains(QStringLiteral("Retrieved Avatar pixmap!")));
        QCOMPARE(fetchAvatar(f, QStringLiteral("alice"), 16).size(), QSize(16, 16));
        QVERIFY(log.contains(QStringLiteral("Retrieved Avatar pixmap!")));
        // Filter rules apply to the whole process, so they are put back for the tests that follow.
        QLoggingCategory::setFilterRules(QString());
    }

    void circularAvatar()
    {
        QVERIFY(AvatarImage::makeCircular(QImage()).isNull());
        QVERIFY(AvatarImage::circularFromData(QByteArray()).isNull());

        // This format has no transparency, so the clear corners checked below have to come from
        // the conversion to ARGB32.
        QImage square(64, 64, QImage::Format_RGB32);
        square.fill(Qt::blue);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        square.save(&buffer, "PNG");
        // The cropped image must be the same whether it starts from a decoded picture or from the
        // bytes of a PNG file.
        for (const QImage &round : {AvatarImage::makeCircular(square), AvatarImage::circularFromData(png)}) {
            QCOMPARE(round.size(), QSize(64, 64));
            QCOMPARE(round.format(), QImage::Format_ARGB32);
            // Each corner pixel lies about 44.5 pixels from the centre, well outside the circle
            // with its radius of 32, and must be fully transparent.
            for (const QPoint p : {QPoint(0, 0), QPoint(63, 0), QPoint(0, 63), QPoint(63, 63)}) {
                QCOMPARE(qAlpha(round.pixel(p)), 0);
            }
            QCOMPARE(round.pixel(32, 32), QColor(Qt::blue).rgb());
        }

        // A 64 by 32 picture gives a 64 by 64 result, so the longer side sets the size. The
        // picture is neither stretched nor centred: it fills the upper half, and rows 32 to 63
        // stay transparent.
        QImage wide(64, 32, QImage::Format_RGB32);
        wide.fill(Qt::blue);
        const QImage fromWide = AvatarImage::makeCircular(wide);
        QCOMPARE(fromWide.size(), QSize(64, 64));
        for (int y = 32; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                QCOMPARE(qAlpha(fromWide.pixel(x, y)), 0);
            }
        }
        // This point is inside both the circle and the upper half, so the picture must show there
        // at full opacity.
        QCOMPARE(qAlpha(fromWide.pixel(32, 16)), 255);
    }

    void hovercard()
    {
        // The pixmap cache is shared by the whole process. Icons left there by another test would
        // be used without a request and change what is observed here.
        QPixmapCache::clear();
        Fixture f;
        f.account->setServerVersion(QStringLiteral("23.0.0"));
        OcsProfileConnector connector(f.account);
        QSignalSpy fetched(&connector, &OcsProfileConnector::hovercardFetched);
        QSignalSpy icons(&connector, &OcsProfileConnector::iconLoaded);
        connector.fetchHovercard(QStringLiteral("alice"));
        QVERIFY(NetworkJobTest::waitFor(fetched));
        // The card is requested before its icons, whose addresses are known only from the answer,
        // so the first recorded request is the one for the card.
        const auto req = f.requests().first();
        QCOMPARE(req.method, QByteArray("GET"));
        QCOMPARE(req.path, QStringLiteral("/ocs/v2.php/hovercard/v1/alice"));
        QCOMPARE(req.query, QByteArray("format=json"));
        QCOMPARE(req.header("OCS-APIREQUEST"), QByteArray("true"));

        const auto &actions = connector.hovercard()._actions;
        QCOMPARE(actions.size(), std::size_t(2));
        QCOMPARE(actions[0]._title, QStringLiteral("View profile"));
        QCOMPARE(actions[0]._link, f.url(QStringLiteral("/u/alice")));
        QCOMPARE(actions[1]._link, QUrl(QStringLiteral("mailto:alice@example.invalid")));
        // The card is reported before its icons have arrived; they follow one by one, each with
        // its own signal.
        QTRY_COMPARE_WITH_TIMEOUT(icons.size(), 2, 20000);
        const int side = GuiTheme::isHidpi() ? 32 : 16;
        QCOMPARE(actions[0]._icon.size(), QSize(side, side));
        // Icons are cached under their full URL, which is what lets the second fetch below show
        // them without waiting.
        QPixmap cached;
        QVERIFY(QPixmapCache::find(actions[1]._iconUrl.toString(), &cached));

        // A card shown again has its icons from the cache at once.
        icons.clear();
        connector.fetchHovercard(QStringLiteral("alice"));
        QTRY_COMPARE_WITH_TIMEOUT(fetched.size(), 2, 20000);
        QVERIFY(!connector.hovercard()._actions[0]._icon.isNull());
    }

    void hovercardParsingAndIconFailures()
    {
        QPixmapCache::clear();
        Fixture f;
        f.account->setServerVersion(QStringLiteral("28.0.0"));
        const QString iconUrl = f.url(QStringLiteral("/icons/xml.svg")).toString();
        // Four entries make three actions. The number 7 is no object and is left out, the entry
        // without title and link gets the placeholders "No title" and "no-link", and the last one
        // points to an icon that does not exist.
        const QByteArray answer = QStringLiteral("{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":{\"actions\":["
                                                "{\"title\":\"One\",\"icon\":\"%1\",\"hyperlink\":\"https://example.invalid/1\"}, 7, "
                                                "{\"icon\":\"%1\"}, "
                                                "{\"title\":\"Three\",\"hyperlink\":\"https://example.invalid/3\",\"icon\":\"%2\"}]}}}")
                                      .arg(iconUrl, f.url(QStringLiteral("/icons/missing.svg")).toString())
                                      .toUtf8();
        f.answer("GET", QStringLiteral("/ocs/v2.php/hovercard/v1/carol"), 200, {{"Content-Type", "application/json"}}, answer);
        // The declaration in front of the svg element is enough for the icon to be refused,
        // although the picture after it is valid.
        f.answer("GET", QStringLiteral("/icons/xml.svg"), 200, {}, "<?xml version=\"1.0\"?>" + svg);

        TestUtils::MessageCollector log;
        OcsProfileConnector connector(f.account);
        QSignalSpy fetched(&connector, &OcsProfileConnector::hovercardFetched);
        QSignalSpy icons(&connector, &OcsProfileConnector::iconLoaded);
        connector.fetchHovercard(QStringLiteral("carol"));
        QVERIFY(NetworkJobTest::waitFor(fetched));
        const auto &actions = connector.hovercard()._actions;
        QCOMPARE(actions.size(), std::size_t(3));
        QCOMPARE(actions[0]._title, QStringLiteral("One"));
        QCOMPARE(actions[1]._title, QStringLiteral("No title"));
        QCOMPARE(actions[1]._link, QUrl(QStringLiteral("no-link")));
        QCOMPARE(actions[2]._title, QStringLiteral("Three"));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Could not fetch icon:")), 20000);
        // The first two actions share this icon address, and each of them reports the failed load,
        // which makes two messages. The third action fails earlier, at the fetch, and logs the
        // other message.
        QTRY_VERIFY_WITH_TIMEOUT(log.messages().filter(QStringLiteral("Could not load Svg icon from data")).size() == 2, 20000);
        QVERIFY(icons.isEmpty());

        // A failed card keeps the previous one and says nothing.
        QSignalSpy err(&connector, &OcsProfileConnector::error);
        connector.fetchHovercard(QStringLiteral("nobody"));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Fetching of hovercard finished with status code")), 20000);
        // The count still stands at one from Carol's card, so the failed request sent no signal of
        // its own.
        QCOMPARE(fetched.size(), 1);
        QVERIFY(err.isEmpty());
        QCOMPARE(connector.hovercard()._actions.size(), std::size_t(3));
    }

    // The first card has two actions and the second has none. An icon arriving late for the first
    // card would point to an entry that the current list no longer has, so it must be dropped
    // without a signal.
    void lateIconsOfALongerCardAreDropped()
    {
        QPixmapCache::clear();
        Fixture f;
        f.account->setServerVersion(QStringLiteral("28.0.0"));
        f.answer("GET", QStringLiteral("/ocs/v2.php/hovercard/v1/short"), 200, {{"Content-Type", "application/json"}},
            R"({"ocs":{"meta":{"statuscode":200},"data":{"actions":[]}}})");
        // Hold back the icons of the first (two-action) card until the short card is in.
        f.server.addFault(DevServer::Fault {"GET", QStringLiteral("/core/img/actions/*"), 0, {}, {}, 0, -1, true});
        OcsProfileConnector connector(f.account);
        QSignalSpy fetched(&connector, &OcsProfileConnector::hovercardFetched);
        QSignalSpy icons(&connector, &OcsProfileConnector::iconLoaded);
        connector.fetchHovercard(QStringLiteral("alice"));
        QVERIFY(NetworkJobTest::waitFor(fetched));
        // Both icon requests must be waiting at the server before the next card is asked for;
        // otherwise they might not be late at all.
        QTRY_COMPARE_WITH_TIMEOUT(f.server.heldReplyCount(), 2, 20000);
        connector.fetchHovercard(QStringLiteral("short"));
        QTRY_COMPARE_WITH_TIMEOUT(fetched.size(), 2, 20000);
        QVERIFY(connector.hovercard()._actions.empty());
        f.server.releaseAllHeld();
        // A status other than 0 marks a request that has been answered, so this waits until the
        // released icons have been sent.
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(f.requests().cbegin(), f.requests().cend(), [](const auto &r) { return r.status != 0; }), 20000);
        // The server having answered does not mean that the connector has handled the replies.
        // This short turn of the event loop gives it time to do so before the missing signals are
        // checked.
        QTest::qWait(50);
        QVERIFY(icons.isEmpty());
    }

    // Version 22.2.0 is refused, while 23.0.0 is accepted in hovercard().
    void oldServersHaveNoHovercard()
    {
        Fixture f;
        f.account->setServerVersion(QStringLiteral("22.2.0"));
        OcsProfileConnector connector(f.account);
        QSignalSpy err(&connector, &OcsProfileConnector::error);
        connector.fetchHovercard(QStringLiteral("alice"));
        // The error is counted right after the call, with no event loop in between, so it has to
        // be sent from within fetchHovercard().
        QCOMPARE(err.size(), 1);
        // Gives a request that was wrongly started time to reach the server, so that the empty
        // list below means something.
        QTest::qWait(20);
        QVERIFY(f.requests().isEmpty());
    }
};

HALVIK_TEST_MAIN(TestAvatarsAndHovercards)
#include "test_avatars_and_hovercards.moc"
