// The program's start in a process of its own per case: the real application
// object and process entry, with modal boxes answered by a watcher that
// records their text (and saves their picture when asked to). Without
// arguments the executable runs every case as a child of itself.

#include "common/syncjournaldb.h"
#include "gui/application.h"
#include "gui/processentry.h"
#include "libsync/config/theme.h"
#include "programprocess.h"
#include "testutils/testmain.h"

#include <QtCore/QDirIterator>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>
#include <QtGui/QDesktopServices>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QMessageBox>

#include <cstdio>

#include <unistd.h>

namespace {

// ---- the child side ----

QString answerWith; // the button to click in the next box
QString pictureName; // where to save the box's picture (empty: none)

void watchBoxes()
{
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) {
            return;
        }
        std::printf("BOX-TITLE: %s\nBOX-TEXT: %s\n", qPrintable(box->windowTitle()), qPrintable(box->text()));
        std::fflush(stdout);
        const QString dir = qEnvironmentVariable("HALVIK_SCREENSHOT_DIR");
        if (!dir.isEmpty() && !pictureName.isEmpty()) {
            box->grab().save(dir + QLatin1Char('/') + pictureName);
            pictureName.clear(); // only the first box of the start
        }
        const auto buttons = box->buttons();
        for (QAbstractButton *button : buttons) {
            if (button->text().remove(QLatin1Char('&')) == answerWith) {
                button->click();
                return;
            }
        }
        std::printf("BOX-NO-BUTTON %s\n", qPrintable(answerWith));
        box->reject();
    });
    timer->start(100);
}

// Stands in for the desktop's default application: records what it opens.
class OpenRecorder : public QObject
{
    Q_OBJECT
public slots:
    void open(const QUrl &url)
    {
        QFile file(url.toLocalFile());
        const QByteArray content = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
        std::printf("OPENED: %s CONTENT: %s\n", qPrintable(url.toLocalFile()), content.constData());
        std::fflush(stdout);
    }
};

// The threads of this process that serve a network manager's connections
// (Qt names them so).
int networkThreads()
{
    int count = 0;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile name(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (name.open(QIODevice::ReadOnly) && name.readAll().startsWith("QNetworkAccessM")) {
            ++count;
        }
    }
    return count;
}

int runChild(const QString &scenario, QStringList arguments)
{
    if (scenario == QLatin1String("help") || scenario == QLatin1String("version")) {
        answerWith = QStringLiteral("OK");
        pictureName = scenario + QStringLiteral("-box.png");
    } else if (scenario.startsWith(QLatin1String("downgrade-"))) {
        answerWith = scenario == QLatin1String("downgrade-quit") ? QStringLiteral("Quit") : QStringLiteral("Continue");
        pictureName = QStringLiteral("downgrade-question.png");
    } else {
        answerWith = QStringLiteral("OK");
    }
    qAddPreRoutine(watchBoxes);

    OpenRecorder recorder;
    // No start here has a notification area: it looks again after a short
    // pause instead of the program's second.
    FRW::TrayPauses trayPauses;
    trayPauses.lookAgain = std::chrono::milliseconds(50);
    const int result = ProgramTest::runProgramHere(arguments, trayPauses, [&scenario, &recorder](FRW::Application &app) {
        if (scenario == QLatin1String("placeholder")) {
            QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");
            QTimer::singleShot(120000, &app, &QCoreApplication::quit);
        } else if (scenario == QLatin1String("settle")) {
            // Long enough for what a start shows after its first second.
            QTimer::singleShot(3000, &app, &QCoreApplication::quit);
        } else if (scenario == QLatin1String("failing")) {
            // The start ends the loop itself; a quit of ours would set its code.
            QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(3); });
        } else {
            // A start that reaches the event loop ends once the loop has run.
            QTimer::singleShot(300, &app, &QCoreApplication::quit);
        }
    });
    std::printf("RESULT: %d\n", result);
    std::printf("NETWORK-THREADS: %d\n", networkThreads());
    return result;
}

// ---- the parent side ----

struct Child
{
    int exitCode;
    QString output;
    QString box() const
    {
        static const QRegularExpression text(QStringLiteral("BOX-TEXT: ([^\\n]*)"));
        return text.match(output).captured(1);
    }
};

QString settingsFile(const ProgramTest::World &world)
{
    return world.confDir() + QStringLiteral("/halvik-vudav.cfg");
}

}

class TestProgramStart : public QObject
{
    Q_OBJECT

    Child child(const ProgramTest::World &world, const QString &scenario, const QStringList &arguments)
    {
        QProcess process;
        QProcessEnvironment env = world.environment();
        const QString shots = qEnvironmentVariable("HALVIK_SCREENSHOT_DIR");
        if (!shots.isEmpty()) {
            env.insert(QStringLiteral("HALVIK_SCREENSHOT_DIR"), shots);
        }
        if (!qEnvironmentVariableIsEmpty("DISPLAY") && (scenario == QLatin1String("help") || scenario == QLatin1String("version"))) {
            // The virtual display is wide enough for the help text's lines.
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        }
        env.insert(QStringLiteral("HALVIK_BINARY_DIR"), QDir(TestUtils::binaryDir() + QStringLiteral("/..")).absolutePath());
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QCoreApplication::applicationFilePath(), TestUtils::ownArguments(QStringList{QStringLiteral("--child"), scenario} + arguments));
        if (!process.waitForFinished(90000)) {
            process.kill();
            process.waitForFinished();
        }
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2, QString::fromLocal8Bit(process.readAll())};
    }

    void writeSettings(const ProgramTest::World &world, const QByteArray &text)
    {
        QFile file(settingsFile(world));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

private slots:
    // --help and --version where they show a box (a start without any
    // standard output): the box has the text, then exit code 0.
    void helpAndVersionShowABox_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("help") << "help" << QStringList{"--help", "--bogus"}
                              << QStringList{"<html><pre style=\"white-space: pre-wrap\">HalvikVudav version ", "File synchronisation desktop utility.",
                                     "  --logfile &lt;filename&gt;       : write log output to file &lt;filename&gt;.",
                                     "  --reverse                  : use a reverse layout direction."};
        QTest::newRow("help short") << "help" << QStringList{"-h"} << QStringList{"  -q --quit                  : quit the running instance"};
        QTest::newRow("version") << "version" << QStringList{"-v"} << QStringList{"HalvikVudav version ", "Using Qt "};
    }

    void helpAndVersionShowABox()
    {
        QFETCH(QString, scenario);
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, expected);
        ProgramTest::World world;
        const Child run = child(world, scenario, arguments);
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QVERIFY2(run.output.contains(QStringLiteral("BOX-TITLE: Halvik Zizir")), qPrintable(run.output));
        for (const QString &line : std::as_const(expected)) {
            QVERIFY2(run.output.contains(line), qPrintable(line + QStringLiteral("\n---\n") + run.output));
        }
    }

    // A start writes its banner and arguments (a link's token masked) to
    // new log files before accounts and folders come, and tears down at quit.
    void startUpLogsInOrder()
    {
        ProgramTest::World world;
        const QString logs = world.path(QStringLiteral("logs"));
        const Child run = child(world, QStringLiteral("start"),
            {QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--logdir"), logs, QStringLiteral("--logflush"),
                QStringLiteral("--background"), QStringLiteral("bv://open/alice/doc.txt?token=t0ken-value")});
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        const QStringList files = QDir(logs).entryList(QDir::Files, QDir::Name);
        QString log;
        bool deleteLog = false;
        for (const QString &name : files) {
            deleteLog = deleteLog || name.contains(QLatin1String("permanent_delete.log"));
            if (name.contains(QLatin1String("brimvale.log"))) {
                log += world.readLog(logs + QLatin1Char('/') + name);
            }
        }
        QVERIFY2(deleteLog, qPrintable(files.join(QLatin1Char(' '))));
        QVERIFY(!log.contains(QLatin1String("t0ken-value")));
        const QStringList inOrder{QStringLiteral("##################"), QStringLiteral("Arguments:"), QStringLiteral("?<hidden>"),
            QStringLiteral("No accounts were migrated"), QStringLiteral("System tray is not available, waiting..."), QStringLiteral("Saving accounts and unloading folders"),
            QStringLiteral("Application ended")};
        qsizetype at = 0;
        for (const QString &text : inOrder) {
            const qsizetype found = log.indexOf(text, at);
            QVERIFY2(found >= 0, qPrintable(text + QStringLiteral(" missing after offset ") + QString::number(at) + QStringLiteral("\n") + log));
            at = found;
        }
    }

    // A first start (no account) is no update: no release-notes notice
    // beside the account wizard, and none at the next start either.
    void firstStartShowsNoReleaseNotes()
    {
        ProgramTest::World world;
        for (int start = 0; start < 2; ++start) {
            const Child run = child(world, QStringLiteral("settle"), {QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--background")});
            QVERIFY2(run.exitCode == 0, qPrintable(run.output));
            QVERIFY2(!run.output.contains(QLatin1String("BOX-TITLE: Halvik Zizir Beta")), qPrintable(run.output));
        }
    }

    // A settings file of a newer version: backed up, then the question; Quit
    // keeps everything for the next start, Continue drops the keys this
    // version cannot use and records the version.
    void downgradeAsksBeforeDeleting_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("quit") << "downgrade-quit";
        QTest::newRow("continue") << "downgrade-continue";
    }

    void downgradeAsksBeforeDeleting()
    {
        QFETCH(QString, scenario);
        ProgramTest::World world;
        writeSettings(world,
            "[General]\nclientVersion=99.0.0\nclientPreviousVersion=98.0.0\nshowConfigBackupWarning=true\n\n"
            "[Accounts]\nversion=14\n");
        const Child run = child(world, scenario, {QStringLiteral("--confdir"), world.confDir()});
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QVERIFY2(run.box().contains(QLatin1String("configured in newer versions")) && run.box().contains(QLatin1String("<b>deleting these settings</b>")),
            qPrintable(run.output));
        QVERIFY2(run.output.contains(QStringLiteral("BOX-TITLE: HalvikVudav")), qPrintable(run.output));

        const QStringList backups = QDir(world.confDir()).entryList({QStringLiteral("halvik-vudav.cfg.backup_*")}, QDir::Files);
        QCOMPARE(backups.size(), 1);
        QVERIFY2(QRegularExpression(QStringLiteral("^halvik-vudav\\.cfg\\.backup_\\d{8}_\\d{6}_99\\.0\\.0$")).match(backups.first()).hasMatch(),
            qPrintable(backups.first()));
        QVERIFY(run.box().contains(world.confDir() + QStringLiteral("/") + backups.first()));

        QSettings settings(settingsFile(world), QSettings::IniFormat);
        if (scenario == QLatin1String("downgrade-quit")) {
            QCOMPARE(settings.value(QStringLiteral("Accounts/version")).toInt(), 14);
            QCOMPARE(settings.value(QStringLiteral("clientVersion")).toString(), QStringLiteral("99.0.0"));
        } else {
            // The newer accounts are gone; this version writes its own.
            QCOMPARE(settings.value(QStringLiteral("Accounts/version")).toInt(), 13);
            QCOMPARE(settings.value(QStringLiteral("clientVersion")).toString(), FRW::Theme::instance()->version());
            QCOMPARE(settings.value(QStringLiteral("clientPreviousVersion")).toString(), QStringLiteral("99.0.0"));
        }
    }

    // The configuration of an older installation in the generic configuration
    // folder moves into the configuration folder at the first start.
    void legacyConfigFolderMovesIn()
    {
        ProgramTest::World world;
        const QString legacy = world.path(QStringLiteral("config/halvik-drive"));
        QVERIFY(QDir().mkpath(legacy));
        QFile old(legacy + QStringLiteral("/sync-exclude.lst"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("*.tmp\n");
        old.close();
        QDir(world.confDir()).removeRecursively();
        const Child run = child(world, QStringLiteral("start"), {QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--background")});
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QVERIFY(QFile::exists(world.confDir() + QStringLiteral("/sync-exclude.lst")));
        QVERIFY(!QFile::exists(old.fileName()));
    }

    // Only a start that names --isvfsenabled writes the switch; an override
    // start writes its override and ends with 0 at once.
    void virtualFilesSwitchIsWrittenOnlyWhenGiven()
    {
        ProgramTest::World world;
        writeSettings(world, "[General]\nisVfsEnabled=true\n");
        Child run = child(world, QStringLiteral("start"),
            {QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--overrideserverurl"), QStringLiteral("https://cloud.example")});
        QVERIFY2(run.exitCode == 0 && !run.output.contains(QLatin1String("RESULT:")), qPrintable(run.output));
        run = child(world, QStringLiteral("start"), {QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--background")});
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        {
            QSettings settings(settingsFile(world), QSettings::IniFormat);
            QCOMPARE(settings.value(QStringLiteral("isVfsEnabled")).toBool(), true);
            QCOMPARE(settings.value(QStringLiteral("overrideServerUrl")).toString(), QStringLiteral("https://cloud.example"));
        }
        run = child(world, QStringLiteral("start"),
            {QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--background"), QStringLiteral("--isvfsenabled"), QStringLiteral("0")});
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QSettings settings(settingsFile(world), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("isVfsEnabled")).toBool(), false);
    }

    // Settings that cannot be used end the start within seconds with 1 and
    // the reason on standard error (and in the log), without a box nobody
    // could answer, and without touching the file.
    void unusableSettingsEndTheStart_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("a folder") << "folder" << "is not a file.";
        // Not settings: the advice is to move it away, never about permissions.
        QTest::newRow("random bytes") << "random" << "is not a settings file: it is not text";
        QTest::newRow("text with a NUL") << "nul" << "is not a settings file: it is not text";
        QTest::newRow("unreadable file") << "unreadable" << "cannot be read: Permission denied.";
        QTest::newRow("unreadable folder") << "closed" << "cannot be read or written by this user.";
    }

    void unusableSettingsEndTheStart()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        ProgramTest::World world;
        // Permissions do not hold for root: root's test starts the program as
        // "nobody", the owner of the world.
        const bool asNobody = (kind == QLatin1String("unreadable") || kind == QLatin1String("closed")) && ::geteuid() == 0;
        QByteArray content;
        if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(settingsFile(world)));
        } else {
            if (kind == QLatin1String("random")) {
                QRandomGenerator random(86);
                for (int i = 0; i < 4096; ++i) {
                    content.append(char(random.bounded(256)));
                }
            } else {
                static const char damaged[] = "[General]\nclientVersion=1.0.0\n[Accounts]\nversion=13\n0\\url=http://h\0\0\n";
                content = QByteArray(damaged, sizeof(damaged) - 1);
            }
            writeSettings(world, content);
        }
        if (kind == QLatin1String("unreadable")) {
            QVERIFY(QFile::setPermissions(settingsFile(world), QFileDevice::WriteOwner));
        } else if (kind == QLatin1String("closed")) {
            QVERIFY(QFile::setPermissions(world.confDir(), QFileDevice::ReadOwner));
        }
        const QString log = world.path(QStringLiteral("start.log"));
        QElapsedTimer timer;
        timer.start();
        const QStringList arguments{QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--background"), QStringLiteral("--logfile"), log};
        ProgramTest::Result result;
        if (asNobody) {
            QCOMPARE(QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("65534:65534"), world.dir.path()}), 0);
            QProcess process;
            QProcessEnvironment env = world.environment();
            env.insert(QStringLiteral("HOME"), world.dir.path());
            process.setProcessEnvironment(env);
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.setWorkingDirectory(world.dir.path());
            process.start(QStringLiteral("setpriv"), QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                                                         TestUtils::binaryDir() + QStringLiteral("/halvik-drive")} + arguments);
            result = ProgramTest::World::finish(process, 30000);
        } else {
            result = world.run(arguments, 30000);
        }
        QFile::setPermissions(world.confDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile::setPermissions(settingsFile(world), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QVERIFY2(result.exitCode == 1, qPrintable(QString::number(result.exitCode) + QLatin1Char(' ') + result.output));
        QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY2(result.output.contains(message) && result.output.contains(QLatin1String("Nothing was changed.")), qPrintable(result.output));
        const bool notSettings = kind == QLatin1String("random") || kind == QLatin1String("nul");
        QCOMPARE(result.output.contains(QLatin1String("Make the file readable and writable")), !notSettings);
        QCOMPARE(result.output.contains(QLatin1String("Move it away to start with new settings")), notSettings);
        if (kind != QLatin1String("closed")) {
            QVERIFY2(world.readLog(log).contains(message), qPrintable(world.readLog(log)));
        }
        if (!content.isEmpty()) {
            QFile file(settingsFile(world));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), content);
            QCOMPARE(QDir(world.confDir()).entryList({QStringLiteral("*.backup_*")}, QDir::Files), QStringList());
        }
    }

    // An upgrade backs the settings up before it writes anything (the backup
    // is the file byte for byte, odd spacing and comments included) and
    // puts start at log-in back as the desktop's autostart entry.
    void upgradeBacksUpFirstAndKeepsStartAtLogIn()
    {
        ProgramTest::World world;
        const QByteArray before = "; kept as written\r\n[General]\r\nclientVersion=1.0.0\r\nlaunchOnSystemStartup = true\r\n  odd  =  spaced value  \r\n";
        writeSettings(world, before);
        const Child run = child(world, QStringLiteral("start"), {QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--background")});
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        const QStringList backups = QDir(world.confDir()).entryList({QStringLiteral("halvik-vudav.cfg.backup_*_1.0.0")}, QDir::Files);
        QCOMPARE(backups.size(), 1);
        QFile backup(world.confDir() + QLatin1Char('/') + backups.first());
        QVERIFY(backup.open(QIODevice::ReadOnly));
        QCOMPARE(backup.readAll(), before);
        QSettings settings(settingsFile(world), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("clientVersion")).toString(), FRW::Theme::instance()->version());

        QFile entry(world.path(QStringLiteral("config/autostart/HalvikVudav.desktop")));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QByteArray text = entry.readAll();
        QVERIFY2(text.contains(QByteArray("\nExec=" + QFile::encodeName(QCoreApplication::applicationFilePath()) + '\n')), text.constData());
    }

    // A set-up refused for an untrusted certificate ends with 1, and the
    // thread that served its connections (it was decoding the certificate
    // inside the TLS library) ends with the application, before the
    // process's exit handlers run: alive there, it crashed the exit.
    void setUpEndsItsNetworkThreadWithTheApplication()
    {
        QTemporaryDir tls;
        ProgramTest::DevServerProcess server;
        QVERIFY(server.start(QStringLiteral("alice"), QStringLiteral("s3cret"), tls.path()));
        ProgramTest::World world;
        const Child run = child(world, QStringLiteral("failing"),
            {QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--serverurl"), server.base, QStringLiteral("--userid"),
                QStringLiteral("alice"), QStringLiteral("--apppassword"), QStringLiteral("s3cret")});
        QVERIFY2(run.exitCode == 1 && run.output.contains(QStringLiteral("is not trusted on this machine")), qPrintable(run.output));
        QVERIFY2(run.output.contains(QStringLiteral("NETWORK-THREADS: 0\n")), qPrintable(run.output));
    }

    // A placeholder path given to a later start: hydrated by the next sync,
    // then opened with the desktop's handler. One that only looks as if it
    // lay in the folder (a link to a file outside) is refused.
    void placeholderIsHydratedThenOpened()
    {
        ProgramTest::World world;
        ProgramTest::DevServerProcess server;
        QVERIFY(server.start(QStringLiteral("alice"), QStringLiteral("alice-secret")));
        QFile content(world.path(QStringLiteral("doc.txt")));
        QVERIFY(content.open(QIODevice::WriteOnly));
        content.write("Hydrated on demand.");
        content.close();
        QCOMPARE(QProcess::execute(QStringLiteral("curl"), {QStringLiteral("-fsS"), QStringLiteral("-u"), QStringLiteral("alice:alice-secret"),
                                                             QStringLiteral("-T"), content.fileName(), server.base + QStringLiteral("/remote.php/dav/files/alice/doc.txt")}),
            0);
        const QString local = world.path(QStringLiteral("Sync"));
        QString output;
        QVERIFY2(ProgramTest::setUpAccount(world, server, QStringLiteral("alice"), QStringLiteral("alice-secret"), local, &output), qPrintable(output));
        {
            // The folder keeps what the server has as suffix placeholders:
            // a folder with placeholders (in a group of its own) whose root
            // is pinned online-only.
            QSettings settings(settingsFile(world), QSettings::IniFormat);
            const QStringList keys = settings.allKeys();
            QString journal;
            for (const QString &key : keys) {
                if (!key.contains(QLatin1String("/Folders/"))) {
                    continue;
                }
                QString moved = key;
                moved.replace(QLatin1String("/Folders/"), QLatin1String("/FoldersWithPlaceholders/"));
                const bool isMode = key.endsWith(QLatin1String("/virtualFilesMode"));
                settings.setValue(moved, isMode ? QVariant(QStringLiteral("suffix")) : settings.value(key));
                if (key.endsWith(QLatin1String("/journalPath"))) {
                    journal = settings.value(key).toString();
                }
                settings.remove(key);
            }
            QVERIFY(!journal.isEmpty());
            FRW::SyncJournalDb db(local + QLatin1Char('/') + journal);
            QVERIFY(db.internalPinStates().setForPath(QByteArray(), FRW::PinState::OnlineOnly));
        }

        QProcess primary;
        QProcessEnvironment env = world.environment();
        env.insert(QStringLiteral("HALVIK_BINARY_DIR"), QDir(TestUtils::binaryDir() + QStringLiteral("/..")).absolutePath());
        primary.setProcessEnvironment(env);
        primary.setProcessChannelMode(QProcess::MergedChannels);
        QString seen;
        connect(&primary, &QProcess::readyRead, this, [&] { seen += QString::fromLocal8Bit(primary.readAll()); });
        primary.start(QCoreApplication::applicationFilePath(),
            TestUtils::ownArguments({QStringLiteral("--child"), QStringLiteral("placeholder"), QStringLiteral("--confdir"), world.confDir(),
                QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")}));
        // The first sync leaves the file online-only.
        const QString placeholder = local + QStringLiteral("/doc.txt.halvik-drive");
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(placeholder), qPrintable(seen.right(2000)), 60000);
        QVERIFY(!QFile::exists(local + QStringLiteral("/doc.txt")));

        QCOMPARE(world.run({placeholder}).exitCode, 0);
        const QString opened = QStringLiteral("OPENED: ") + local + QStringLiteral("/doc.txt CONTENT: Hydrated on demand.");
        QTRY_VERIFY2_WITH_TIMEOUT(seen.contains(opened), qPrintable(seen.right(3000)), 60000);
        QVERIFY(!QFile::exists(placeholder));

        const QString outside = world.path(QStringLiteral("outside.txt.halvik-drive"));
        QVERIFY(QFile(outside).open(QIODevice::WriteOnly));
        QVERIFY(QFile::link(outside, local + QStringLiteral("/link.txt.halvik-drive")));
        QCOMPARE(world.run({local + QStringLiteral("/link.txt.halvik-drive")}).exitCode, 0);
        QTRY_VERIFY_WITH_TIMEOUT(seen.contains(QStringLiteral("Can't find sync folder for")), 20000);

        QCOMPARE(seen.count(QStringLiteral("OPENED: ")), 1);
        QCOMPARE(world.run({QStringLiteral("--quit")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(primary.state(), QProcess::NotRunning, 30000);
        QCOMPARE(primary.exitCode(), 0);
    }
};

static int runTestProgramStart(int argc, char **argv)
{
    if (argc >= 3 && qstrcmp(argv[1], "--child") == 0) {
        QStringList arguments;
        for (int i = 3; i < argc; ++i) {
            arguments.append(QString::fromLocal8Bit(argv[i]));
        }
        return runChild(QString::fromLocal8Bit(argv[2]), arguments);
    }
    QCoreApplication app(argc, argv);
    TestProgramStart test;
    return QTest::qExec(&test, argc, argv);
}
HALVIK_TEST_OWN_MAIN(runTestProgramStart)

#include "test_program_start.moc"
