// The file actions window on the test session's display, in the program's
// Quick Controls style: the actions of the file listed, a click runs one and
// shows the answer, clicking the answer opens its web link and closes the
// window; a link that is no web address opens nothing; on a dark desktop the
// texts take the palette's light text colour.
#include "fileactionsfixture.h"

#include "gui/integration/integrationqml.h"
#include "quickwindowdriver.h"
#include "testutils/testmain.h"

#include <QtGui/QDesktopServices>
#include <QtQuickControls2/QQuickStyle>

using namespace FRW;
using namespace FileActionsTest;

// Records links instead of opening them. QDesktopServices calls the slot by its name, "open", so a
// rename here must be matched in initTestCase().
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened.append(url); }
};

// Each test gets its own Fixture from init() and loads its own window with open(). Until then
// window() is null, and find() goes through it, so neither find() nor click() may be used before
// open().
class TestFileActionsWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<Fixture> f;
    GuiTest::QuickWindowDriver driver;
    UrlCatcher catcher;

    QQuickWindow *window() const { return driver.window(); }
    QQuickItem *find(const QString &name) const { return driver.find(name); }
    void click(QQuickItem *item) const { driver.click(item); }
    void shot(const QString &name) const { driver.shot(name); }

    void open(const QString &relative)
    {
        driver.load(QStringLiteral("qrc:/qml/src/gui/integration/FileActionsWindow.qml"),
            {{QStringLiteral("accountState"), QVariant::fromValue(static_cast<QObject *>(f->state.data()))},
                {QStringLiteral("localPath"), QString(f->local + QLatin1Char('/') + relative)}, {QStringLiteral("shortLocalPath"), relative}});
    }

private slots:
    void initTestCase()
    {
        // The program's style, its own theme at its light default: the
        // window's texts must not depend on it.
        QQuickStyle::setStyle(QStringLiteral("Universal"));
        // Set before any window is loaded, because the style and its theme are picked up when the
        // controls are first loaded.
        qputenv("QT_QUICK_CONTROLS_UNIVERSAL_THEME", "Light");
        registerIntegrationQmlTypes();
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
        // File links are caught as well, so that localLinkOpensNothing() would see one being
        // opened.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    }
    void init()
    {
        f = std::make_unique<Fixture>();
        catcher.opened.clear();
    }
    void cleanup()
    {
        // The engine goes first: its window was given the fixture's account state, which f.reset()
        // takes down.
        driver.engine.reset();
        f.reset();
    }

    void runAndOpenTheAnswer()
    {
        // One row with one "URL" child: its text becomes the answer line and its url the link that
        // a click on the answer opens.
        const QJsonObject link{{QStringLiteral("element"), QStringLiteral("URL")}, {QStringLiteral("text"), QStringLiteral("Open notes.pdf")},
            {QStringLiteral("url"), QStringLiteral("https://docs.example.org/notes.pdf")}};
        f->server.governance()->setFileActionReply(QStringLiteral("POST"), QStringLiteral("/ocs/v2.php/apps/assistant/convert/00000042hz/00000042hz"),
            {200, QString(), QString(), QJsonArray{QJsonObject{{QStringLiteral("children"), QJsonArray{link}}}}});
        open(QStringLiteral("notes.txt"));
        QCOMPARE(window()->title(), QStringLiteral("File actions for notes.txt"));
        // notes.txt has three actions, so the row numbered 2 is the last; once it is there, the
        // list is complete.
        QTRY_VERIFY(find(QStringLiteral("fileAction_2")));
        QVERIFY(!find(QStringLiteral("responseButton"))->isVisible());
        shot(QStringLiteral("file-actions-window"));

        click(find(QStringLiteral("fileAction_0")));
        QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("responseButton"))->isVisible(), 20000);
        QCOMPARE(find(QStringLiteral("responseLabel"))->property("text").toString(), QStringLiteral("Open notes.pdf"));
        shot(QStringLiteral("file-actions-window-answer"));
        QSignalSpy closed(window(), &QWindow::visibleChanged);
        click(find(QStringLiteral("responseButton")));
        // Checked without waiting, so the link must have been handed over by the time click()
        // returns, while the closing below may take a little longer.
        QCOMPARE(catcher.opened, QList<QUrl>{QUrl(QStringLiteral("https://docs.example.org/notes.pdf"))});
        QTRY_VERIFY(!window()->isVisible());
    }

    // A link read as a local file opens nothing; the window still closes.
    void localLinkOpensNothing()
    {
        const QJsonObject link{{QStringLiteral("element"), QStringLiteral("URL")}, {QStringLiteral("text"), QStringLiteral("Local")},
            {QStringLiteral("url"), QStringLiteral("/index.php/f/42")}};
        f->server.governance()->setFileActionReply(QStringLiteral("POST"), QStringLiteral("/ocs/v2.php/apps/assistant/convert/00000042hz/00000042hz"),
            {200, QString(), QString(), QJsonArray{QJsonObject{{QStringLiteral("children"), QJsonArray{link}}}}});
        open(QStringLiteral("notes.txt"));
        QTRY_VERIFY(find(QStringLiteral("fileAction_0")));
        click(find(QStringLiteral("fileAction_0")));
        QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("responseButton"))->isVisible(), 20000);
        click(find(QStringLiteral("responseButton")));
        // Waiting for the window to close first shows that the click was handled, so the empty
        // list means a refused link and not a click still on its way.
        QTRY_VERIFY(!window()->isVisible());
        QVERIFY(catcher.opened.isEmpty());
    }

    void textsFollowTheDarkPalette()
    {
        const QPalette light = QGuiApplication::palette();
        QPalette dark = light;
        dark.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
            dark.setColor(role, QColor(0xe8, 0xe8, 0xe8));
        }
        // Set before open(), so the window is built with the dark palette. The palette belongs to
        // the whole application, and the guard puts the old one back even when a failing QCOMPARE
        // returns early.
        QGuiApplication::setPalette(dark);
        const auto restore = qScopeGuard([&] { QGuiApplication::setPalette(light); });
        open(QStringLiteral("notes.txt"));
        QTRY_VERIFY(find(QStringLiteral("fileAction_2")));
        QList<QQuickItem *> texts = GuiTest::findItems(window()->contentItem(), QStringLiteral("fileActionName"));
        QCOMPARE(texts.size(), 3);
        // The file name joins the three action names, so four texts are compared.
        texts.prepend(find(QStringLiteral("fileNameLabel")));
        for (QQuickItem *text : std::as_const(texts)) {
            QCOMPARE(text->property("color").value<QColor>(), QColor(0xe8, 0xe8, 0xe8));
        }
        QCOMPARE(window()->color(), QColor(0x30, 0x30, 0x30));
    }

    void offlineLine()
    {
        // Signed out before the window loads, so the line has to appear by itself, without a click
        // on an action.
        f->state->signOutByUi();
        open(QStringLiteral("notes.txt"));
        QTRY_VERIFY(find(QStringLiteral("responseButton"))->isVisible());
        QCOMPARE(find(QStringLiteral("responseLabel"))->property("text").toString(), QStringLiteral("Your account is offline %1.").arg(f->accountUrl()));
        shot(QStringLiteral("file-actions-window-offline"));
    }
};

HALVIK_TEST_MAIN(TestFileActionsWindow)
#include "test_file_actions_window.moc"
