// What the program leaves in a new user's home, as the README names it: the
// real program (a process per start) in a home of its own, against the
// development server, listed before and after a set-up that fails, one that
// succeeds, a sync, and "Remove account" in the settings window (a start of
// the program inside a child of this test, driven there by clicks). The same
// start checks where the wizard comes back after the removal.

#include "gui/account/accountmanager.h"
#include "gui/application.h"
#include "gui/ferrowsetupwizard.h"
#include "gui/settings/settingsdialog.h"
#include "gui/tray/systray.h"
#include "programprocess.h"
#include "testutils/testmain.h"

#include <QtCore/QDirIterator>
#include <QtCore/QTimer>
#include <QtGui/QScreen>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <cstdio>

using namespace FRW;

namespace {

constexpr char user[] = "alice";
constexpr char password[] = "alice-secret";

// What the README says the program keeps in the home, below the home.
const QStringList namedPlaces{
    QStringLiteral("Sync"), // the sync folder the set-up names
    QStringLiteral(".local/share/Halvik Zizir"), // settings, logs, the stand-ins' registry and links
    QStringLiteral(".config/HalvikVudav"), // the server's cookies of each account
    QStringLiteral(".cache/HalvikVudav"), // the HSTS list, cached images
    QStringLiteral(".config/autostart/HalvikVudav.desktop"), // while it starts at log-in
    QStringLiteral(".config/com.halvik/HalvikVudav.conf"), // the release whose notes were shown
};

// ---- the child: a start of the program that removes the account ----

int runRemoval(const QStringList &arguments)
{
    FRW::TrayPauses pauses;
    pauses.lookAgain = std::chrono::milliseconds(50);
    int step = 0;
    return ProgramTest::runProgramHere(arguments, pauses, [&step](Application &app) {
        // The removal's question is answered as soon as it shows.
        auto *answer = new QTimer(&app);
        QObject::connect(answer, &QTimer::timeout, [] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box && box->objectName() == QLatin1String("confirmAccountRemovalBox")) {
                QTest::mouseClick(box->findChild<QPushButton *>(QStringLiteral("removeConnectionButton")), Qt::LeftButton);
            }
        });
        answer->start(50);
        auto *steps = new QTimer(&app);
        QObject::connect(steps, &QTimer::timeout, [&step] {
            const auto accounts = AccountManager::instance()->accounts();
            if (step == 0 && accounts.size() == 1 && accounts.first()->isConnected() && Systray::existingInstance()) {
                // "Settings" from the tray's menu.
                for (QAction *action : Systray::instance()->contextMenu()->actions()) {
                    if (action->text() == QLatin1String("Settings")) {
                        action->trigger();
                        step = 1;
                    }
                }
            } else if (step == 1) {
                const auto widgets = QApplication::topLevelWidgets();
                for (QWidget *widget : widgets) {
                    auto *settings = qobject_cast<SettingsDialog *>(widget);
                    auto *remove = settings && settings->isVisible() ? settings->findChild<QPushButton *>(QStringLiteral("_removeAccountButton")) : nullptr;
                    if (remove && remove->isVisible()) {
                        step = 2;
                        // Later: the question's loop must not run inside this timer's slot.
                        QTimer::singleShot(0, remove, [remove] { QTest::mouseClick(remove, Qt::LeftButton); });
                    }
                }
            } else if (step == 2 && accounts.isEmpty() && FerrowSetupWizard::current() && FerrowSetupWizard::current()->window()
                && FerrowSetupWizard::current()->window()->isVisible()) {
                QQuickWindow *wizard = FerrowSetupWizard::current()->window();
                const QRect frame = wizard->frameGeometry();
                const QRect screen = wizard->screen()->availableGeometry();
                std::printf("WIZARD-CENTRED: %s (%d,%d %dx%d on %d,%d %dx%d)\n",
                    // Placed before its frame was known: within the frame's width of the middle.
                    qAbs(frame.center().x() - screen.center().x()) <= 8 && screen.contains(frame) ? "yes" : "no", frame.x(), frame.y(), frame.width(),
                    frame.height(), screen.x(), screen.y(), screen.width(), screen.height());
                std::printf("ACCOUNT-REMOVED\n");
                std::fflush(stdout);
                step = 3;
                QCoreApplication::quit();
            }
        });
        steps->start(100);
        QTimer::singleShot(120000, &app, [] { QCoreApplication::exit(3); });
    });
}

}

class TestHomeHoldsOnlyTheNamedFiles : public QObject
{
    Q_OBJECT

    QTemporaryDir _root;
    ProgramTest::DevServerProcess _server;
    QNetworkAccessManager _nam;

    QString home() const { return _root.path() + QStringLiteral("/home"); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home() + QStringLiteral("/.cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _root.path() + QStringLiteral("/runtime"));
        env.insert(QStringLiteral("TMPDIR"), _root.path() + QStringLiteral("/tmp"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HALVIK_BINARY_DIR"), QDir(TestUtils::binaryDir() + QStringLiteral("/..")).absolutePath());
        // The stand-ins' records go where the program puts them, not where tests keep them.
        env.remove(QStringLiteral("HALVIK_REGISTRY_DIR"));
        return env;
    }

    ProgramTest::Result run(const QString &program, const QStringList &arguments, int timeoutMs = 60000) const
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setWorkingDirectory(_root.path());
        process.start(program, arguments);
        return ProgramTest::World::finish(process, timeoutMs);
    }

    ProgramTest::Result program(const QStringList &arguments) const { return run(TestUtils::binaryDir() + QStringLiteral("/halvik-drive"), arguments); }

    QStringList setUp(const QString &appPassword) const
    {
        return {QStringLiteral("--serverurl"), _server.base, QStringLiteral("--userid"), QLatin1String(user), QStringLiteral("--apppassword"),
            appPassword, QStringLiteral("--localdirpath"), home() + QStringLiteral("/Sync")};
    }

    // Every file and folder below the home, relative to it.
    QStringList listHome() const
    {
        QStringList out;
        QDirIterator it(home(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            out.append(it.next().mid(home().size() + 1));
        }
        out.sort();
        return out;
    }

    // What the README does not name: neither in a named place nor on the way to one.
    static QStringList unnamed(const QStringList &paths)
    {
        QStringList out;
        for (const QString &path : paths) {
            const bool named = std::any_of(namedPlaces.cbegin(), namedPlaces.cend(), [&path](const QString &place) {
                return path == place || path.startsWith(place + QLatin1Char('/')) || place.startsWith(path + QLatin1Char('/'));
            });
            if (!named) {
                out.append(path);
            }
        }
        return out;
    }

    bool send(const QByteArray &verb, const QString &path, const QByteArray &body = QByteArray())
    {
        QNetworkRequest request(QUrl(_server.base + QStringLiteral("/remote.php/dav/files/alice/") + path));
        request.setRawHeader("Authorization", "Basic " + QByteArray(QByteArray(user) + ':' + password).toBase64());
        std::unique_ptr<QNetworkReply> reply(_nam.sendCustomRequest(request, verb, body));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        return finished.wait(20000) && reply->error() == QNetworkReply::NoError;
    }
    bool put(const QString &path, const QByteArray &body) { return send("PUT", path, body); }
    bool onServer(const QString &path) { return send("GET", path); }

private slots:
    void initTestCase()
    {
        QVERIFY(QDir().mkpath(home()));
        QVERIFY(QDir().mkpath(_root.path() + QStringLiteral("/tmp")));
        QVERIFY(QDir().mkpath(_root.path() + QStringLiteral("/runtime")));
        QFile::setPermissions(_root.path() + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY(_server.start(QLatin1String(user), QLatin1String(password)));
    }

    // One user's way, step by step: each step's home checked against the README.
    void setUpSyncAndRemoveAccount()
    {
        QCOMPARE(listHome(), QStringList());

        // A set-up that fails keeps nothing.
        ProgramTest::Result result = program(setUp(QStringLiteral("wrong")));
        QVERIFY2(result.exitCode == 1, qPrintable(result.output));
        QVERIFY2(listHome().isEmpty(), qPrintable(listHome().join(QLatin1Char('\n'))));

        // One that succeeds: the settings, the folder, its favourite link among the program's own records.
        result = program(setUp(QLatin1String(password)));
        QVERIFY2(result.exitCode == 0, qPrintable(result.output));
        QStringList now = listHome();
        QVERIFY2(unnamed(now).isEmpty(), qPrintable(unnamed(now).join(QLatin1Char('\n'))));
        QVERIFY(now.contains(QStringLiteral(".local/share/Halvik Zizir/halvik-vudav.cfg")));
        QVERIFY2(now.contains(QStringLiteral(".local/share/Halvik Zizir/Links/Sync.lnk")), qPrintable(now.join(QLatin1Char('\n'))));

        // A sync both ways, then the program ends.
        QVERIFY(put(QStringLiteral("from-server.txt"), "from the server\n"));
        {
            QFile local(home() + QStringLiteral("/Sync/from-here.txt"));
            QVERIFY(local.open(QIODevice::WriteOnly));
            local.write("from here\n");
            // Old enough for the first run to take it as it is.
            QVERIFY(local.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
        }
        QProcess background;
        background.setProcessEnvironment(environment());
        background.setProcessChannelMode(QProcess::MergedChannels);
        background.start(TestUtils::binaryDir() + QStringLiteral("/halvik-drive"), {QStringLiteral("--background")});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(home() + QStringLiteral("/Sync/from-server.txt")), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(onServer(QStringLiteral("from-here.txt")), 60000);
        result = program({QStringLiteral("--quit")});
        QCOMPARE(result.exitCode, 0);
        result = ProgramTest::World::finish(background);
        QVERIFY2(result.exitCode == 0, qPrintable(result.output));
        now = listHome();
        QVERIFY2(unnamed(now).isEmpty(), qPrintable(unnamed(now).join(QLatin1Char('\n'))));
        // The start after the set-up found no version change to back up for.
        QVERIFY2(now.filter(QStringLiteral(".backup_")).isEmpty(), qPrintable(now.join(QLatin1Char('\n'))));

        // "Remove account" in the settings window: the link and the cookies go, the files stay.
        result = run(QCoreApplication::applicationFilePath(), TestUtils::ownArguments({QStringLiteral("--child")}), 150000);
        QVERIFY2(result.exitCode == 0 && result.output.contains(QLatin1String("ACCOUNT-REMOVED")), qPrintable(result.output.right(4000)));
        // The wizard comes back in the middle of the screen.
        QVERIFY2(result.output.contains(QLatin1String("WIZARD-CENTRED: yes")), qPrintable(result.output.right(2000)));
        now = listHome();
        QVERIFY2(unnamed(now).isEmpty(), qPrintable(unnamed(now).join(QLatin1Char('\n'))));
        QVERIFY2(now.filter(QStringLiteral(".lnk")).isEmpty(), qPrintable(now.join(QLatin1Char('\n'))));
        QVERIFY2(now.filter(QStringLiteral("cookies")).isEmpty(), qPrintable(now.join(QLatin1Char('\n'))));
        QVERIFY(now.contains(QStringLiteral("Sync/from-server.txt")));
        QVERIFY(now.contains(QStringLiteral("Sync/from-here.txt")));
    }
};

static int runTestHomeHoldsOnlyTheNamedFiles(int argc, char **argv)
{
    if (argc >= 2 && qstrcmp(argv[1], "--child") == 0) {
        return runRemoval({});
    }
    QCoreApplication app(argc, argv);
    TestHomeHoldsOnlyTheNamedFiles test;
    return QTest::qExec(&test, argc, argv);
}
HALVIK_TEST_OWN_MAIN(runTestHomeHoldsOnlyTheNamedFiles)

#include "test_home_holds_only_the_named_files.moc"
