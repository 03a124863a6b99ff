// The tray on a desktop with and without a notification area: with one the
// icon goes into it; without one the program waits, then shows its window
// and tries again later. Runs on a display of its own (trayer must not
// give other tests a notification area).

#include "owndisplay.h"
#include "programprocess.h"

#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QSystemTrayIcon>
#include <QtGui/QScreen>
#include <QtTest/QtTest>

namespace {
bool logShows(const QString &file, const QString &text, int timeoutMs = 30000)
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
            trayer.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
                                                       QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("160"),
                                                       QStringLiteral("--height"), QStringLiteral("32"), QStringLiteral("--tint"), QStringLiteral("0x303030"),
                                                       QStringLiteral("--transparent"), QStringLiteral("true"), QStringLiteral("--alpha"), QStringLiteral("0")});
            QVERIFY(trayer.waitForStarted());
            QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 20000);
        }

        const QString log = world.path(QStringLiteral("program.log"));
        QProcessEnvironment env = world.environment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        QProcess program;
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(TestUtils::binaryDir() + QStringLiteral("/halvik-drive"),
            {QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--logfile"), log, QStringLiteral("--logflush")});
        QVERIFY(program.waitForStarted());

        if (withArea) {
            QVERIFY(logShows(log, QStringLiteral("##################")));
            QTest::qWait(1500);
            QVERIFY(!world.readLog(log).contains(QStringLiteral("System tray is not available")));
            savePicture(QStringLiteral("tray-notification-area.png"));
        } else {
            QVERIFY(logShows(log, QStringLiteral("System tray is not available, waiting...")));
            QVERIFY(logShows(log, QStringLiteral("System tray still not available, showing window and trying again later")));
            QTest::qWait(1000);
            savePicture(QStringLiteral("tray-no-notification-area.png"));
            QVERIFY(logShows(log, QStringLiteral("Trying tray icon, tray available: false"), 20000));
        }
        QCOMPARE(world.run({QStringLiteral("--quit")}).exitCode, 0);
        QCOMPARE(ProgramTest::World::finish(program).exitCode, 0);
        if (withArea) {
            trayer.terminate();
            trayer.waitForFinished();
        }
    }
};

int main(int argc, char **argv)
{
    // A display of our own: re-run this test under a fresh virtual display.
    if (const auto exitCode = GuiTest::rerunOnOwnDisplay(argc, argv, "HALVIK_TRAY_DISPLAY", QStringLiteral("640x400"))) {
        return *exitCode;
    }
    QApplication app(argc, argv);
    TestTrayArea test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_tray_area.moc"
