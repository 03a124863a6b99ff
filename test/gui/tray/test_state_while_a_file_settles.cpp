// A file another program writes into the sync folder, watched as the user
// sees it: with the real GUI controller and tray on an X display of their own
// (trayer as the notification area), the activities window open and the
// development server on loopback HTTP, the window and the tray icon are
// sampled every 200 ms from the moment the folder heard of the file until the
// file is on the server. All that time the change waits or syncs (never "All
// synced!", no warning, no error row, no balloon), and "All synced!" with the
// green tick comes once it is up; in the Cloud Files mode over the mounted
// folder as in the classic one.
#include "../owndisplay.h"
#include "guifixture.h"
#include "quickitems.h"

#include "common/plugin.h"
#include "common/vfs.h"
#include "gui/activity/activitylistmodel.h"
#include "gui/ferrowgui.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/folders/folderwatcher.h"
#include "gui/guitheme.h"
#include "gui/tray/systray.h"
#include "gui/tray/user.h"
#include "gui/tray/usermodel.h"
#include "libsync/config/theme.h"
#include "platform/cfapi.h"
#include "testutils/testutils.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

using namespace FRW;
using namespace GuiTest;

// Named: the folder's test files share a program and its batches.
namespace SettleState {

constexpr int sampleEveryMs = 200;
// The writer's pace: its file grows for about three seconds, longer than the
// wait for a file to settle (both sizes are whole numbers of chunks).
constexpr int chunks = 25;
constexpr int chunkEveryMs = 120;

// What the user sees at one moment, and what is true then.
struct Sample
{
    qint64 atMs = 0;
    bool known = false; // the folder has heard of the file
    bool up = false; // the server holds all of it
    QString status;
    QString detail;
    QUrl windowIcon;
    qint64 trayIcon = 0;
    QString tooltip;
    int errorRows = 0;

    QString describe() const
    {
        return QStringLiteral("%1 ms%2%3: \"%4\" / \"%5\", %6, tray \"%7\", %8 error rows")
            .arg(atMs)
            .arg(known ? QStringLiteral(", known") : QString(), up ? QStringLiteral(", up") : QString(), status, detail,
                windowIcon.toString(), tooltip)
            .arg(errorRows);
    }
};

QString story(const QList<Sample> &samples)
{
    QStringList lines;
    for (const Sample &s : samples) {
        lines.append(s.describe());
    }
    return lines.join(QLatin1Char('\n'));
}

}

using namespace SettleState;

class TestStateWhileAFileSettles : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    QProcess _trayer;
    std::unique_ptr<FolderMan> _folderMan;
    QPointer<FerrowGui> _gui;
    QTemporaryDir _local;

    Systray *tray() const { return Systray::instance(); }

private slots:
    void initTestCase()
    {
        // The Cloud Files plug-in lies beside the program.
        QCoreApplication::addLibraryPath(TestUtils::binaryDir());
        // No poll run comes between a change and its own runs.
        ConfigFile().setRemotePollInterval(std::chrono::minutes(10));
        QVERIFY(startTrayer(_trayer, {QStringLiteral("top"), 120, 32, /*docked*/ true, /*tinted*/ true}));
        _folderMan = std::make_unique<FolderMan>();
        _gui = new FerrowGui(qApp);
        QTRY_VERIFY_WITH_TIMEOUT(tray()->geometry().isValid(), trayerWaitMs);
    }

    void cleanupTestCase()
    {
        delete _gui;
        _folderMan.reset();
        stopTrayer(_trayer);
    }

    void aFileBeingWrittenWaitsUntilItIsUp_data()
    {
        QTest::addColumn<bool>("cloudFiles");
        QTest::addColumn<int>("size");
        for (const bool cloudFiles : {false, true}) {
            for (const int megabytes : {3, 20}) {
                QTest::addRow("%s, %d MB", cloudFiles ? "Cloud Files" : "classic", megabytes) << cloudFiles << megabytes * 1000 * 1000;
            }
        }
    }

    void aFileBeingWrittenWaitsUntilItIsUp()
    {
        QFETCH(bool, cloudFiles);
        QFETCH(int, size);
        if (cloudFiles && (!platform::cloudFilesServeReads() || !isVfsPluginAvailable(Vfs::WindowsCfApi))) {
            QSKIP("FUSE cannot mount here (or the Cloud Files plug-in is missing): the mounted folder is not tested");
        }
        Server server;
        const AccountStatePtr state(AccountManager::instance()->addAccount(webflowAccount(server.url())));
        const auto cleanup = qScopeGuard([this, &state] {
            for (QWindow *w : QGuiApplication::topLevelWindows()) {
                if (qobject_cast<QQuickWindow *>(w)) {
                    w->close();
                }
            }
            _folderMan->unloadAndDeleteAllFolders();
            AccountManager::instance()->removeAccountState(state.data());
        });
        QVERIFY(QTest::qWaitFor([&state] { return state->isConnected() && UserModel::instance()->findUserIdForAccount(state.data()) >= 0; }, 20000));
        User *user = UserModel::instance()->user(UserModel::instance()->findUserIdForAccount(state.data()));

        FolderDefinition definition;
        definition.localPath = _local.path() + QLatin1Char('/') + QString::fromLatin1(QTest::currentDataTag()).remove(QLatin1Char(' ')) + QLatin1Char('/');
        QVERIFY(QDir().mkpath(definition.localPath));
        definition.targetPath = QStringLiteral("/");
        if (cloudFiles) {
            definition.virtualFilesMode = Vfs::WindowsCfApi;
        }
        Folder *folder = _folderMan->addFolder(state.data(), definition);
        QVERIFY(folder);
        QSignalSpy firstRun(folder, &Folder::syncFinished);
        _folderMan->scheduleFolder(folder);
        QVERIFY(waitFor(firstRun, 30000));
        QTRY_VERIFY_WITH_TIMEOUT(!folder->isSyncRunning() && folder->folderWatcher(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(folder->folderWatcher()->isReady() && !folder->folderWatcher()->notificationTestPending(), 20000);

        tray()->showActivitiesWindow(UserModel::instance()->findUserIdForAccount(state.data()));
        QQuickWindow *window = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((window = tray()->activitiesWindow(state->account()->id())) && window->isVisible(), 20000);
        QQuickItem *statusText = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((statusText = findItem(window->contentItem(), QStringLiteral("syncStatusText"))), 20000);
        QQuickItem *statusIcon = findItem(window->contentItem(), QStringLiteral("syncStatusIcon"));
        QVERIFY(statusIcon);
        QQuickItem *detailText = findItem(window->contentItem(), QStringLiteral("syncStatusDetailText"), false);
        QVERIFY(detailText);
        QTRY_COMPARE_WITH_TIMEOUT(statusText->property("text").toString(), QStringLiteral("All synced!"), 20000);

        const Theme *theme = Theme::instance();
        const qint64 trayOk = GuiTheme::instance()->syncStateIcon(SyncResult::Success, true).cacheKey();
        const qint64 traySyncing = GuiTheme::instance()->syncStateIcon(SyncResult::SyncRunning, true).cacheKey();
        QTRY_COMPARE_WITH_TIMEOUT(tray()->icon().cacheKey(), trayOk, 20000);

        const QString name = QStringLiteral("written.bin");
        QByteArray data(size, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), size / int(sizeof(quint32)));
        QTemporaryDir sources;
        QFile source(sources.filePath(QStringLiteral("source.bin")));
        QVERIFY(source.open(QIODevice::WriteOnly) && source.write(data) == size);
        source.close();
        bool known = false;
        connect(folder, &Folder::watchedFileChangedExternally, this, [&known, folder, name](const QString &path) {
            known = known || path == folder->path() + name;
        });
        QSignalSpy balloons(tray(), &Systray::messageShown);

        // Another program writes the file through the folder's path, a chunk
        // at a time at its own pace, as a download or a slow copy does.
        QProcess writer;
        writer.setWorkingDirectory(folder->path());
        writer.start(QStringLiteral("sh"),
            {QStringLiteral("-c"),
                QStringLiteral("i=0; while [ $i -lt \"$3\" ]; do dd if=\"$1\" bs=\"$2\" skip=$i count=1 status=none || exit 1; "
                               "i=$((i + 1)); sleep \"$4\"; done > \"$5\""),
                QStringLiteral("sh"), source.fileName(), QString::number(size / chunks), QString::number(chunks),
                QString::number(chunkEveryMs / 1000.0), name});
        QVERIFY(writer.waitForStarted());

        QList<Sample> samples;
        QElapsedTimer clock;
        const auto sample = [&] {
            Sample s;
            s.atMs = clock.elapsed();
            s.known = known;
            const auto *node = server.model.node(QLatin1String(alice), name);
            s.up = node && node->data == data;
            s.status = statusText->property("text").toString();
            s.detail = detailText->property("text").toString();
            s.windowIcon = statusIcon->property("imageSource").toUrl();
            s.trayIcon = tray()->icon().cacheKey();
            s.tooltip = tray()->toolTip();
            s.errorRows = int(user->getActivityModel()->errorActivities().size());
            samples.append(s);
        };
        QTimer sampler;
        sampler.setInterval(sampleEveryMs);
        connect(&sampler, &QTimer::timeout, this, sample);
        clock.start();
        sampler.start();

        // Until the file is up and the window says so.
        const bool settled = QTest::qWaitFor(
            [&] { return !samples.isEmpty() && samples.last().up && samples.last().status == QLatin1String("All synced!"); }, 120000);
        sampler.stop();
        QTRY_COMPARE_WITH_TIMEOUT(writer.state(), QProcess::NotRunning, 10000);
        QCOMPARE(writer.exitCode(), 0);
        QVERIFY2(settled, qPrintable(story(samples)));

        // Each sample against what was true then; the whole story on a fault.
        QStringList faults;
        bool sawWaiting = false;
        for (const Sample &s : std::as_const(samples)) {
            if (s.errorRows != 0 || !(s.detail.isEmpty() || s.detail.contains(QLatin1String(" of ")))) {
                faults.append(QStringLiteral("a warning or an error at %1 ms").arg(s.atMs));
            }
            if (s.known && !s.up) {
                sawWaiting = true;
                const bool waitsOrSyncs = s.status == QLatin1String("Waiting to sync") || s.status.startsWith(QLatin1String("Syncing"))
                    || s.status == QLatin1String("Checking folder changes");
                if (!waitsOrSyncs || s.windowIcon != theme->sync() || s.trayIcon != traySyncing) {
                    faults.append(QStringLiteral("not syncing at %1 ms while the file is not up").arg(s.atMs));
                }
            }
        }
        QVERIFY2(sawWaiting, qPrintable(story(samples)));
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1String(", ")) + QLatin1Char('\n') + story(samples)));
        QVERIFY2(balloons.isEmpty(), qPrintable(balloons.isEmpty() ? QString() : balloons.first().at(1).toString()));
        QCOMPARE(samples.last().windowIcon, theme->ok());
        QTRY_COMPARE_WITH_TIMEOUT(tray()->icon().cacheKey(), trayOk, 5000);
    }
};

static int runTestStateWhileAFileSettles(int argc, char **argv)
{
    // A display of our own with a notification area.
    if (const auto exitCode = GuiTest::rerunOnOwnDisplay(argc, argv, "HALVIK_SETTLE_STATE_DISPLAY", QStringLiteral("1280x1024"))) {
        return *exitCode;
    }
    QApplication app(argc, argv);
    TestStateWhileAFileSettles test;
    return QTest::qExec(&test, argc, argv);
}
HALVIK_TEST_OWN_MAIN(runTestStateWhileAFileSettles)

#include "test_state_while_a_file_settles.moc"
