// The tray on a desktop with and without a notification area: with one the
// icon goes into it; without one the program waits, then shows its window
// and tries again later. Runs on a display of its own (trayer must not
// give other tests a notification area). Without an area the program's
// start runs in a child of this test, its application object and process
// entry as the program's main has them, on short pauses.

#include "owndisplay.h"
#include "programprocess.h"
#include "testutils/testmain.h"

#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QSystemTrayIcon>
#include <QtWidgets/QWidget>
#include <QtGui/QScreen>
#include <QtCore/QProcess>
#include <QtTest/QTest>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace {
// How long the test waits for the program, its windows and its log on a
// loaded machine: the start of a Qt Quick program on two busy cores has
// taken more than 20 s. A passing run waits only as long as it needs.
constexpr int programWaitMs = 90000;

bool logShows(const QString &file, const QString &text, int timeoutMs = programWaitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        QFile f(file);
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text.toUtf8())) {
            return true;
        }
        QTest::qWait(100);
    }
    return false;
}

using GuiTest::windowTree;

// Opens and closes small windows on an X connection of its own until it is
// destroyed: the churn of a program's menus, tool tips and helper windows
// while a test reads the window tree.
class WindowChurn
{
public:
    WindowChurn()
        : _thread([this] { run(); })
    {
    }
    ~WindowChurn()
    {
        _stop = true;
        _thread.join();
    }
    int cycles() const { return _cycles; }

private:
    void run()
    {
        xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            return;
        }
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        // A round trip after each step lets other clients' requests in
        // between, so that a tree walk meets windows both come and gone.
        const auto roundTrip = [connection] { free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); };
        while (!_stop) {
            const xcb_window_t window = xcb_generate_id(connection);
            xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 40, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                screen->root_visual, 0, nullptr);
            xcb_map_window(connection, window);
            roundTrip();
            xcb_destroy_window(connection, window);
            roundTrip();
            ++_cycles;
        }
        xcb_disconnect(connection);
    }

    std::atomic<bool> _stop = false;
    std::atomic<int> _cycles = 0;
    std::thread _thread;
};

// The program's icon is embedded in trayer's panel.
bool iconInNotificationArea()
{
    return GuiTest::iconsInNotificationArea(QStringLiteral("halvik-drive")) > 0;
}

// A window of the program, at least 200 pixels wide, is on the screen.
bool programWindowShown()
{
    static const QRegularExpression line(QStringLiteral("^\\s+(0x[0-9a-f]+) .*\\(\"halvik-drive\" [^)]*\\)\\s+(\\d+)x(\\d+)"));
    for (const QString &entry : windowTree()) {
        const auto match = line.match(entry);
        if (!match.hasMatch() || match.captured(2).toInt() < 200) {
            continue;
        }
        QProcess state;
        state.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), match.captured(1)});
        state.waitForFinished();
        if (state.readAllStandardOutput().contains("IsViewable")) {
            return true;
        }
    }
    return false;
}
}

// Some pixel of the screen's rectangle is not black: what was shown there
// has been drawn; with green, a pixel clearly green (the synced icon).
bool screenShows(const QRect &area, bool green)
{
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (green ? (c.green() > c.red() + 60 && c.green() > c.blue() + 30) : c != Qt::black) {
                return true;
            }
        }
    }
    return false;
}

class TestTrayArea : public QObject
{
    Q_OBJECT

    ProgramTest::DevServerProcess _server;

    void savePicture(const QString &name)
    {
        const QString dir = qEnvironmentVariable("HALVIK_SCREENSHOT_DIR");
        if (!dir.isEmpty()) {
            QGuiApplication::primaryScreen()->grabWindow(0).save(dir + QLatin1Char('/') + name);
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_server.start(QStringLiteral("demo"), QStringLiteral("demo-password")));
    }

    // Every read of the tree lists a window that stays on the screen, while
    // other windows come and go around it.
    void windowTreeWhileWindowsComeAndGo()
    {
        QWidget steady;
        steady.resize(300, 300);
        steady.show();
        QVERIFY(QTest::qWaitForWindowExposed(&steady));
        const QString steadyId = QStringLiteral("0x%1 ").arg(steady.winId(), 0, 16);
        const auto listsSteady = [&steadyId](const QStringList &tree) {
            return std::any_of(tree.cbegin(), tree.cend(), [&steadyId](const QString &line) { return line.trimmed().startsWith(steadyId); });
        };
        QVERIFY(listsSteady(windowTree()));

        WindowChurn churn;
        QTRY_VERIFY_WITH_TIMEOUT(churn.cycles() > 0, programWaitMs);
        for (int read = 0; read < 200; ++read) {
            QVERIFY2(listsSteady(windowTree()), qPrintable(QStringLiteral("read %1 after %2 windows").arg(read).arg(churn.cycles())));
        }
    }

    void trayWithAndWithoutNotificationArea_data()
    {
        QTest::addColumn<bool>("withArea");
        QTest::newRow("notification area") << true;
        QTest::newRow("no notification area") << false;
    }

    void trayWithAndWithoutNotificationArea()
    {
        QFETCH(bool, withArea);
        ProgramTest::World world;
        QString output;
        QVERIFY2(ProgramTest::setUpAccount(world, _server, QStringLiteral("demo"), QStringLiteral("demo-password"), world.path(QStringLiteral("Sync")), &output),
            qPrintable(output));

        QProcess trayer;
        if (withArea) {
            QVERIFY(GuiTest::startTrayer(trayer, {QStringLiteral("top"), 160, 32}));
            // Before the program runs the area holds no icon of it.
            QVERIFY(!iconInNotificationArea());
        }

        const QString log = world.path(QStringLiteral("program.log"));
        QProcessEnvironment env = world.environment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        QProcess program;
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        const QStringList arguments{QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--logfile"), log, QStringLiteral("--logflush")};
        if (withArea) {
            program.start(TestUtils::binaryDir() + QStringLiteral("/halvik-drive"), arguments);
        } else {
            program.start(QCoreApplication::applicationFilePath(), TestUtils::ownArguments(QStringList{QStringLiteral("--program")} + arguments));
        }
        QVERIFY(program.waitForStarted());
        // What the program saw, for a failure on a machine far away.
        const auto showLogOnFailure = qScopeGuard([&] {
            if (QTest::currentTestFailed()) {
                qWarning().noquote() << "The program's log (its end):\n" << world.readLog(log).right(20000);
            }
        });

        if (withArea) {
            QVERIFY(logShows(log, QStringLiteral("##################")));
            QTRY_VERIFY_WITH_TIMEOUT(iconInNotificationArea(), programWaitMs);
            QVERIFY(!world.readLog(log).contains(QStringLiteral("System tray is not available")));
            // The picture once the icon shows the synced folder.
            const QRect screen = QGuiApplication::primaryScreen()->geometry();
            QTRY_VERIFY_WITH_TIMEOUT(screenShows(QRect(screen.right() - 159, 0, 160, 32), true), programWaitMs);
            savePicture(QStringLiteral("tray-notification-area.png"));
        } else {
            QVERIFY(logShows(log, QStringLiteral("System tray is not available, waiting...")));
            QVERIFY(logShows(log, QStringLiteral("System tray still not available, showing window and trying again later")));
            QTRY_VERIFY_WITH_TIMEOUT(programWindowShown(), programWaitMs);
            QTRY_VERIFY_WITH_TIMEOUT(screenShows(QGuiApplication::primaryScreen()->geometry(), false), programWaitMs);
            // The picture once the window shows the synced folder.
            QTRY_VERIFY_WITH_TIMEOUT(screenShows(QRect(0, 0, 680, 200), true), programWaitMs);
            savePicture(QStringLiteral("tray-no-notification-area.png"));
            QVERIFY(logShows(log, QStringLiteral("Trying tray icon, tray available: false")));
        }
        QCOMPARE(world.run({QStringLiteral("--quit")}).exitCode, 0);
        QCOMPARE(ProgramTest::World::finish(program).exitCode, 0);
        GuiTest::stopTrayer(trayer);
    }
};

static int runTestTrayArea(int argc, char **argv)
{
    if (argc >= 2 && qstrcmp(argv[1], "--program") == 0) {
        QStringList arguments;
        for (int i = 2; i < argc; ++i) {
            arguments.append(QString::fromLocal8Bit(argv[i]));
        }
        // Looking again for a notification area after 50 ms instead of a
        // second, and trying the tray again half a second after the window
        // instead of ten.
        FRW::TrayPauses trayPauses;
        trayPauses.lookAgain = std::chrono::milliseconds(50);
        trayPauses.tryAgain = std::chrono::milliseconds(500);
        return ProgramTest::runProgramHere(arguments, trayPauses);
    }
    // A display of our own: re-run this test under a fresh virtual display.
    if (const auto exitCode = GuiTest::rerunOnOwnDisplay(argc, argv, "HALVIK_TRAY_DISPLAY", QStringLiteral("1024x768"))) {
        return *exitCode;
    }
    QApplication app(argc, argv);
    TestTrayArea test;
    return QTest::qExec(&test, argc, argv);
}
HALVIK_TEST_OWN_MAIN(runTestTrayArea)

#include "test_tray_area.moc"
