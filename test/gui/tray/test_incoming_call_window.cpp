// The incoming-call window on screen, on its own with a stand-in tray: it is
// 240 wide, shows the caller and one answer button per "WEB" action, starts
// the ring tone and the call checks when it opens, and goes, silencing the
// ring, on every ending: answered (the call link handed to the browser),
// declined, joined on another device, abandoned, or a minute without either.

#include "quickitems.h"
#include "calltestutils.h"
#include "devserveraccount.h"
#include "traystandin.h"

#include "devserver/callroutes.h"
#include "gui/tray/callsqml.h"
#include "gui/tray/callstatechecker.h"
#include "gui/tray/notificationsoundplayer.h"
#include "gui/tray/trayqml.h"
#include "libsync/network/ocsjobs.h"
#include "platform/xaudio2.h"
#include "testutils/testmain.h"

#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtCore/QStandardPaths>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;
using GuiTest::click;
using GuiTest::findItem;
using GuiTest::findItems;
using CallTest::ManualClock;

namespace {




// Builds one notification action in the map shape the window takes through its "links" property.
// "primary" follows from the verb, so it is true for "WEB" and false for the "DELETE" action in
// buttonsPerAction_data(). Both image sources stay empty, as no test here looks at a button's
// picture.
QVariantMap action(const QString &label, const QString &link, const QString &verb)
{
    return {{QStringLiteral("imageSource"), QString()}, {QStringLiteral("imageSourceHovered"), QString()},
        {QStringLiteral("label"), label}, {QStringLiteral("link"), link}, {QStringLiteral("primary"), verb == QLatin1String("WEB")},
        {QStringLiteral("verb"), verb}};
}

}

class TestIncomingCallWindow : public QObject
{
    Q_OBJECT

    CallTest::TrayStandIn _tray;
    // Owned through its QObject parent, this test object. It is created late, in initTestCase(),
    // because the QML types have to be registered first.
    QQmlEngine *_engine = nullptr;
    std::unique_ptr<ManualClock> _clock;
    std::unique_ptr<GuiTest::ProgramFolders> _program;
    DevServer::ServerModel _model;
    // Keeps a pointer to _model, so the model has to be declared above it: members are built in
    // that order and destroyed in reverse.
    DevServer::Server _server {&_model};
    std::unique_ptr<DevServer::HttpServer> _http;
    // Filled by connectAlice(). The windows get the bare pointer from data(), so this has to stay
    // set while one is open.
    AccountStatePtr _state;

    // Returns the exposed window, or null when the QML does not load, the root is no QQuickWindow
    // or it is not exposed in time. The caller owns the window: a test either deletes it or ends
    // the call and waits for it to go. The default token "tok" is the one endings() sets
    // participants for, so the two must stay alike.
    QQuickWindow *open(const QVariantList &links, const QString &avatar = QString(), const QString &token = QStringLiteral("tok"))
    {
        // A qrc URL loads synchronously, so the component can create its object at once, without
        // waiting for a status change.
        QQmlComponent component(_engine, QUrl(QStringLiteral("qrc:/qml/src/gui/tray/CallNotificationDialog.qml")));
        const QVariantMap data {{QStringLiteral("conversationToken"), token}, {QStringLiteral("messageId"), QStringLiteral("7")},
            {QStringLiteral("messageSent"), QString()}, {QStringLiteral("userAvatar"), avatar}};
        // The values are set before creation completes, so code that runs on completion already
        // sees the account, token and links.
        QObject *object = component.createWithInitialProperties({{QStringLiteral("accountState"), QVariant::fromValue(_state.data())},
            {QStringLiteral("parloNotificationData"), data}, {QStringLiteral("links"), links},
            {QStringLiteral("subject"), QStringLiteral("Bob B. would like to talk to you")}, {QStringLiteral("link"), QString()}});
        // A null object alone does not tell why; the component's errors name the QML line.
        if (!object) {
            qWarning() << component.errors();
            return nullptr;
        }
        auto *window = qobject_cast<QQuickWindow *>(object);
        // Waiting runs the event loop, so timers and network answers may already have been handled
        // when open() returns.
        if (window && !QTest::qWaitForWindowExposed(window)) {
            return nullptr;
        }
        return window;
    }

    // Reads the player out of the dialog's "ringtone" property. The result is null if the property
    // is missing or holds another type.
    static NotificationSoundPlayer *ring(QQuickWindow *window)
    {
        return qobject_cast<NotificationSoundPlayer *>(window->property("ringtone").value<QObject *>());
    }

private Q_SLOTS:
    void initTestCase()
    {
        _program = std::make_unique<GuiTest::ProgramFolders>();
        // Redirects the standard writable locations to test folders, so it comes before anything
        // that may look up a cache or settings path.
        QStandardPaths::setTestModeEnabled(true);
        _server.setVersion(QStringLiteral("30.0.2"));
        GuiTest::connectAlice(_model, _server, _http, SyncTest::Transport::Http, _state);
        _tray.install();
        // QML resolves its types when a component is compiled, so they are registered before
        // open() first loads the dialog.
        registerCallQmlTypes();
        _engine = new QQmlEngine(this);
        prepareTrayQmlEngine(_engine);
    }

    void init()
    {
        _clock = std::make_unique<ManualClock>();
        // The tests read these records by position or as a whole: the first two tray calls, the
        // last one, the full list of opened links. Leftovers from an earlier test would spoil the
        // comparison, as would requests made while the account connected.
        _tray.calls.clear();
        _tray.openedUrls.clear();
        _server.clearRequests();
        // At scale 1 the tone takes its real time, about 5.2 s for each of 9 passes or some 47 s,
        // so it does not run out while a test looks at it.
        platform::setXAudio2TimeScale(1);
    }

    // Drops the clock here rather than by the assignment in init(), which would construct the new
    // one while the old still existed.
    void cleanup() { _clock.reset(); }

    void cleanupTestCase() { AccountManager::instance()->removeAccountState(_state.data()); }

    // Opening: placed as a notification, shown, ringing 9 times, checking.
    void opensRingingBesideTheTray()
    {
        QPointer<QQuickWindow> window = open({action(QStringLiteral("Answer call"), QStringLiteral("https://example.test/call/tok"), QStringLiteral("WEB"))});
        QVERIFY(window);
        // 240 px unless the buttons' texts need more.
        QCOMPARE(window->width(), 240);
        // The order matters as well: the window is initialised before it is placed.
        QCOMPARE(_tray.calls.mid(0, 2), (QStringList {QStringLiteral("forceWindowInit"), QStringLiteral("positionNotificationWindow")}));
        QVERIFY(window->isVisible());
        QVERIFY(window->flags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(window->flags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(ring(window)->playing());
        QCOMPARE(ring(window)->loops(), 9);
        QCOMPARE(ring(window)->source(), QStringLiteral("qrc:///client/theme/call-notification.wav"));
        bool submittedNineTimes = false;
        for (const auto &call : platform::xaudio2Calls()) {
            // LoopCount counts the repeats after the first pass, so 9 plays are submitted as 8.
            submittedNineTimes |= call.name == "SubmitSourceBuffer" && call.buffer.LoopCount == 8;
        }
        QVERIFY(submittedNineTimes);
        auto *checker = qobject_cast<CallStateChecker *>(window->property("checker").value<QObject *>());
        QVERIFY(checker->checking());
        QCOMPARE(checker->token(), QStringLiteral("tok"));
        QCOMPARE(checker->accountState(), _state.data());
        QVERIFY(findItem(window->contentItem(), QStringLiteral("callSubject")));
        // open() was given no avatar, so the background stays unloaded;
        // callerPictureAsBackground() covers the other case.
        QVERIFY(!findItem(window->contentItem(), QStringLiteral("callerBackground"))->property("active").toBool());
        window->close();
        // The QPointer is null if closing already destroyed the window, and deleting null does
        // nothing.
        delete window;
    }

    void buttonsPerAction_data()
    {
        QTest::addColumn<QVariantList>("links");
        QTest::addColumn<QStringList>("answers");
        QTest::newRow("one answer") << QVariantList {action(QStringLiteral("Answer call"), QStringLiteral("https://a.test/1"), QStringLiteral("WEB"))}
                                    << QStringList {QStringLiteral("Answer call")};
        // The "DELETE" action stands between the two answers, so the row shows both that it is
        // left out and that the others keep their order.
        QTest::newRow("two answers, another verb") << QVariantList {action(QStringLiteral("Video"), QStringLiteral("https://a.test/v"), QStringLiteral("WEB")),
            action(QStringLiteral("Dismiss"), QStringLiteral("https://a.test/d"), QStringLiteral("DELETE")),
            action(QStringLiteral("Audio"), QStringLiteral("https://a.test/a"), QStringLiteral("WEB"))}
                                                   << QStringList {QStringLiteral("Video"), QStringLiteral("Audio")};
        QTest::newRow("none") << QVariantList {} << QStringList {};
    }
    void buttonsPerAction()
    {
        QFETCH(QVariantList, links);
        QFETCH(QStringList, answers);
        QPointer<QQuickWindow> window = open(links);
        QVERIFY(window);
        QStringList shown;
        for (QQuickItem *button : findItems(window->contentItem(), QStringLiteral("answerButton"))) {
            shown.append(button->property("text").toString());
        }
        QCOMPARE(shown, answers);
        // Declining has to be possible in every row, even the one without any action.
        QQuickItem *decline = findItem(window->contentItem(), QStringLiteral("declineButton"));
        QVERIFY(decline);
        QCOMPARE(decline->property("text").toString(), QStringLiteral("Decline"));
        // No button is narrower than its whole text and icon.
        QTRY_VERIFY(window->isExposed());
        // The list is a named local: "<<" on a temporary would leave the loop a dangling range.
        QList<QQuickItem *> buttons = findItems(window->contentItem(), QStringLiteral("answerButton"));
        buttons << decline;
        for (QQuickItem *button : std::as_const(buttons)) {
            if (button->isVisible()) {
                QVERIFY2(button->width() >= button->implicitWidth(), qPrintable(button->property("text").toString()));
            }
        }
        delete window;
    }

    // Each ending closes the window through the tray and silences the ring.
    void endings_data()
    {
        QTest::addColumn<QString>("ending");
        // "joined" and "abandoned" both take the "check" branch and differ only in this list:
        // alice, the account's own user, is in the call, or nobody is. With bob alone the call is
        // still ringing, so only the minute ends it.
        QTest::addColumn<QStringList>("participants"); // on the server, for the checks
        QTest::newRow("answered") << "answer" << QStringList {QStringLiteral("bob")};
        QTest::newRow("declined") << "decline" << QStringList {QStringLiteral("bob")};
        QTest::newRow("joined on another device") << "check" << QStringList {QStringLiteral("bob"), QStringLiteral("alice")};
        QTest::newRow("abandoned") << "check" << QStringList {};
        QTest::newRow("a minute without either") << "minute" << QStringList {QStringLiteral("bob")};
    }
    void endings()
    {
        QFETCH(QString, ending);
        QFETCH(QStringList, participants);
        // Set before the window opens, because the checks start with it.
        _server.calls()->setParticipants(QStringLiteral("tok"), participants);
        QPointer<QQuickWindow> window = open({action(QStringLiteral("Answer call"), QStringLiteral("https://example.test/call/tok"), QStringLiteral("WEB"))});
        QVERIFY(window);
        QPointer<NotificationSoundPlayer> player = ring(window);
        QVERIFY(player->playing());
        // Created once the ring is already playing, so the single change expected below is the one
        // to silence.
        QSignalSpy silenced(player.data(), &NotificationSoundPlayer::playingChanged);

        if (ending == QLatin1String("answer")) {
            click(window, findItem(window->contentItem(), QStringLiteral("answerButton")));
        } else if (ending == QLatin1String("decline")) {
            click(window, findItem(window->contentItem(), QStringLiteral("declineButton")));
        } else if (ending == QLatin1String("check")) {
            // The first check is due at 5000 ms. At 4999 the window must still stand, and the last
            // millisecond sets the check off.
            _clock->advance(4999);
            QVERIFY(window && window->isVisible());
            _clock->advance(1);
        } else {
            // Eleven steps make 55000 ms, and the step after the loop reaches the full 60000. Each
            // round waits for its request to finish, so no check is still open when the clock
            // moves on.
            for (int i = 0; i < 11; ++i) {
                _clock->advance(5000);
                auto *checker = qobject_cast<CallStateChecker *>(window->property("checker").value<QObject *>());
                QTRY_VERIFY(checker->findChildren<JsonApiJob *>().isEmpty()); // the answer is in
            }
            QVERIFY(window->isVisible());
            _clock->advance(5000);
        }
        // Destruction goes through the event loop; the QPointer turns null once the window is
        // really gone.
        QTRY_VERIFY(!window);
        QCOMPARE(silenced.size(), 1);
        QCOMPARE(_tray.calls.last(), QStringLiteral("destroyDialog"));
        QCOMPARE(_tray.openedUrls, ending == QLatin1String("answer") ? QStringList {QStringLiteral("https://example.test/call/tok")} : QStringList {});
        // Declining tells the server nothing.
        if (ending == QLatin1String("answer") || ending == QLatin1String("decline")) {
            // The checks may have sent GET requests, so only other methods count as telling the
            // server something.
            for (const auto &r : _server.requests()) {
                QVERIFY2(r.method == "GET", qPrintable(r.path));
            }
        }
    }

    // With a caller picture the blurred background is drawn behind the content.
    void callerPictureAsBackground()
    {
        QPointer<QQuickWindow> window = open({}, QStringLiteral("image://svgimage-custom-color/wizard-parlo.svg/red"));
        QVERIFY(window);
        QVERIFY(findItem(window->contentItem(), QStringLiteral("callerBackground"))->property("active").toBool());
        delete window;
    }
};

HALVIK_TEST_MAIN(TestIncomingCallWindow)
#include "test_incoming_call_window.moc"
