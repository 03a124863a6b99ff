// The tray icon's tooltip and context menu over real runs against the
// development server: what the tooltip says while a run propagates, after it,
// with folders paused, with an account signed out and without any account;
// which menu entries show for one and for two folders; pausing all folders.

#include "syncfolderfixture.h"

#include "gui/ferrowgui.h"
#include "gui/tray/systray.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"
#include "testutils/testmain.h"

#include <QtWidgets/QMenu>

using namespace FRW;

namespace {
QStringList actionTexts(QMenu *menu, bool visibleOnly = true)
{
    QStringList texts;
    for (QAction *action : menu->actions()) {
        if (!visibleOnly || action->isVisible()) {
            texts.append(action->text());
        }
    }
    return texts;
}

QImage picture(const QIcon &icon)
{
    return icon.pixmap(32, 32).toImage();
}

QAction *actionNamed(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == text) {
            return action;
        }
    }
    return nullptr;
}
}

class TestTrayStatusAndMenu : public QObject
{
    Q_OBJECT

    struct UsageEvent
    {
        QString account;
        QString type;
        QJsonObject payload;
    };
    QList<UsageEvent> _events;
    std::unique_ptr<SyncFolderTest::FolderFixture> _f;
    FerrowGui *_gui = nullptr;

    Systray *tray() const { return Systray::instance(); }

    void refreshMenu() { emit tray()->contextMenu()->aboutToShow(); }

private slots:
    void initTestCase()
    {
        _f = std::make_unique<SyncFolderTest::FolderFixture>();
        _gui = new FerrowGui(qApp);
        tray()->setUsageEventSink([this](Account *account, const QString &type, const QJsonObject &payload) {
            _events.append({account->id(), type, payload});
        });
        // Every folder counts as paused until the tray is set up.
        QVERIFY(tray()->syncIsPaused());
        _gui->createTray();
        QVERIFY(!tray()->syncIsPaused());
    }

    void withAnAccountTheMenuOpensTheDesktop()
    {
        QCOMPARE(actionTexts(tray()->contextMenu()).first(), QStringLiteral("Open Halvik Zizir Desktop"));
        QVERIFY(!tray()->enableAddAccount());
        QVERIFY(tray()->anySyncFolders());
        refreshMenu();
        const QStringList one = actionTexts(tray()->contextMenu());
        QVERIFY2(one.contains(QStringLiteral("Pause sync")), qPrintable(one.join(QLatin1Char('|'))));
        QVERIFY(!one.contains(QStringLiteral("Resume sync")));
        QVERIFY(!one.contains(QStringLiteral("Pause sync for all")));
        QVERIFY(actionNamed(tray()->contextMenu(), QStringLiteral("Force sync now"))->isEnabled());
    }

    // While the run propagates, the tooltip counts the files (renewed at
    // most every 200 ms: see the next case).
    void tooltipCountsFilesDuringARun()
    {
        QStringList tooltips;
        connect(ProgressDispatcher::instance(), &ProgressDispatcher::progressInfo, this,
            [&tooltips, this](const QString &, const ProgressInfo &progress) {
                if (progress.status() == ProgressInfo::Propagation) {
                    tooltips.append(tray()->toolTip());
                }
            });
        for (int i = 0; i < 10; ++i) {
            _f->writeLocal(QStringLiteral("empty-%1.txt").arg(i), QByteArray());
        }
        QVERIFY(_f->sync());
        disconnect(ProgressDispatcher::instance(), nullptr, this, nullptr);
        // The folder calls itself running once the engine's start reaches it.
        while (!tooltips.isEmpty() && tooltips.first() == QLatin1String("Preparing for sync.")) {
            tooltips.removeFirst();
        }
        QVERIFY(!tooltips.isEmpty());
        static const QRegularExpression counting(QStringLiteral("^Syncing (\\d+) of 10( \\(.+ left\\))?$"));
        QList<int> counts;
        for (const QString &tip : std::as_const(tooltips)) {
            const auto match = counting.match(tip);
            QVERIFY2(match.hasMatch(), qPrintable(tip));
            counts.append(match.captured(1).toInt());
        }
        QVERIFY(std::is_sorted(counts.begin(), counts.end()));

        // Once more 2000 ms after the run: the result.
        tray()->setToolTip(QString());
        QTRY_COMPARE_WITH_TIMEOUT(tray()->toolTip(), QStringLiteral("Last sync was successful."), 10000);
    }

    // A propagation report recomputes the status at once, unless one did
    // within the last 200 ms: then once more when that time is over, for
    // every report since. The end of a run later (2000 ms), not within the
    // report; other phases leave it alone. (Checked right after each report:
    // runs and timers of the cases before may recompute it at any later turn.)
    void progressReportsRecomputeTheStatus()
    {
        const QString alias = _f->folder->alias();
        ProgressInfo progress;
        progress._status = ProgressInfo::Discovery;
        tray()->setToolTip(QStringLiteral("stale"));
        emit ProgressDispatcher::instance()->progressInfo(alias, progress);
        QCOMPARE(tray()->toolTip(), QStringLiteral("stale"));

        // Reports in one turn (as a burst of finished files gives them):
        // at most the first recomputes at once, the rest once at the end.
        progress._status = ProgressInfo::Propagation;
        int recomputedAtOnce = 0;
        for (int i = 0; i < 20; ++i) {
            tray()->setToolTip(QStringLiteral("stale"));
            emit ProgressDispatcher::instance()->progressInfo(alias, progress);
            recomputedAtOnce += tray()->toolTip() != QLatin1String("stale");
        }
        QVERIFY(recomputedAtOnce <= 1);
        QTRY_COMPARE_WITH_TIMEOUT(tray()->toolTip(), QStringLiteral("Last sync was successful."), 10000);

        tray()->setToolTip(QStringLiteral("stale"));
        progress._status = ProgressInfo::Done;
        emit ProgressDispatcher::instance()->progressInfo(alias, progress);
        QCOMPARE(tray()->toolTip(), QStringLiteral("stale"));
        QTRY_COMPARE_WITH_TIMEOUT(tray()->toolTip(), QStringLiteral("Last sync was successful."), 10000);
    }

    void twoFoldersOnePausedOffersBoth()
    {
        FolderDefinition d;
        d.alias = QStringLiteral("2");
        d.localPath = _f->dir.path() + QStringLiteral("/Second/");
        QDir().mkpath(d.localPath);
        d.targetPath = QStringLiteral("/");
        d.journalPath = d.defaultJournalPath(_f->account());
        d.paused = true;
        Folder *second = _f->folderMan.addFolderInternal(d, _f->state.data(), std::make_unique<VfsOff>());
        QVERIFY(second);
        QVERIFY(second->syncPaused());
        refreshMenu();
        const QStringList two = actionTexts(tray()->contextMenu());
        QVERIFY2(two.contains(QStringLiteral("Pause sync for all")), qPrintable(two.join(QLatin1Char('|'))));
        QVERIFY(two.contains(QStringLiteral("Resume sync for all")));
        QVERIFY(!tray()->syncIsPaused());
    }

    // Pausing through the property pauses every folder and tells each
    // account once, in the accounts' order, also one without folders.
    void pausingAllFolders()
    {
        auto other = AccountManager::createAccount();
        other->setUrl(QUrl(QStringLiteral("http://other.test")));
        other->setDavUser(QStringLiteral("bob"));
        other->setCredentials(new SyncTest::InProcessCredentials(&_f->server));
        AccountState *bob = AccountManager::instance()->addAccount(other);
        _events.clear();
        QSignalSpy changed(tray(), &Systray::syncIsPausedChanged);
        tray()->setSyncIsPaused(true);
        for (Folder *folder : _f->folderMan.map()) {
            QVERIFY(folder->syncPaused());
        }
        QVERIFY(tray()->syncIsPaused());
        QVERIFY(changed.count() >= 1);
        QCOMPARE(_events.size(), 2);
        QCOMPARE(_events.at(0).account, _f->account()->id());
        QCOMPARE(_events.at(1).account, other->id());
        for (const UsageEvent &event : std::as_const(_events)) {
            QCOMPARE(event.type, QStringLiteral("usage.operation"));
            QCOMPARE(event.payload.value(QStringLiteral("action")).toString(), QStringLiteral("syncPause"));
            QCOMPARE(event.payload.value(QStringLiteral("outcome")).toString(), QStringLiteral("success"));
            // Two folders.
            QCOMPARE(event.payload.value(QStringLiteral("itemCountBucket")).toString(), QStringLiteral("2to5"));
        }
        AccountManager::instance()->removeAccountState(bob);

        refreshMenu();
        const QStringList paused = actionTexts(tray()->contextMenu());
        QVERIFY(!paused.contains(QStringLiteral("Pause sync for all")));
        QVERIFY(paused.contains(QStringLiteral("Resume sync for all")));

        _gui->slotComputeOverallSyncStatus();
        QCOMPARE(tray()->toolTip(), QStringLiteral("Account synchronization is disabled"));
        QCOMPARE(picture(tray()->icon()), picture(GuiTheme::instance()->syncStateIcon(SyncResult::Paused, true)));
    }

    void resumingAllFolders()
    {
        _events.clear();
        tray()->contextMenu()->aboutToShow();
        actionNamed(tray()->contextMenu(), QStringLiteral("Resume sync for all"))->trigger();
        QCOMPARE(_events.size(), 1);
        QCOMPARE(_events.first().payload.value(QStringLiteral("action")).toString(), QStringLiteral("syncResume"));
        QTRY_VERIFY(!tray()->syncIsPaused());
        for (Folder *folder : _f->folderMan.map()) {
            QVERIFY(!folder->syncPaused());
        }
    }

    // Only the accounts that are not connected are named.
    void disconnectedAccountsAreNamed()
    {
        auto other = AccountManager::createAccount();
        other->setUrl(QUrl(QStringLiteral("http://other.test")));
        other->setDavUser(QStringLiteral("bob"));
        other->setCredentials(new SyncTest::InProcessCredentials(&_f->server));
        AccountState *bob = AccountManager::instance()->addAccount(other);
        bob->signOutByUi();
        _gui->slotComputeOverallSyncStatus();
        QCOMPARE(tray()->toolTip(), QStringLiteral("Disconnected from %1").arg(other->displayName()));
        QVERIFY2(!tray()->toolTip().contains(_f->account()->displayName()), qPrintable(tray()->toolTip()));
        AccountManager::instance()->removeAccountState(bob);
    }

    // Without any account: the offline icon, a request to sign in, and a menu
    // that offers to add an account.
    void withoutAccount()
    {
        _f.reset();
        QTRY_VERIFY(AccountManager::instance()->accounts().isEmpty());
        _gui->slotComputeOverallSyncStatus();
        QCOMPARE(tray()->toolTip(), QStringLiteral("Please sign in"));
        QCOMPARE(picture(tray()->icon()), picture(GuiTheme::instance()->folderOfflineIcon(true)));
        QCOMPARE(actionTexts(tray()->contextMenu()).first(), QStringLiteral("Add account"));
        QVERIFY(tray()->enableAddAccount());
        QSignalSpy wizard(tray(), &Systray::openAccountWizard);
        tray()->contextMenu()->actions().first()->trigger();
        QCOMPARE(wizard.count(), 1);
        delete _gui;
    }
};

HALVIK_TEST_MAIN(TestTrayStatusAndMenu)
#include "test_tray_status_and_menu.moc"
