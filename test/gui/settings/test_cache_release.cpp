// Cache release on a folder with suffix virtual files: the oldest unpinned
// local copies go online-only; pinned files and files changed since their
// last upload are never released; the free-space target counts per volume.
#include "../syncfolderfixture.h"
#include "settingspagefixture.h"

#include "common/plugin.h"
#include "gui/settings/cacherelease.h"
#include "gui/settings/transfercenter.h"
#include "testutils/testmain.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>

using namespace FRW;

class TestCacheRelease : public QObject
{
    Q_OBJECT

private slots:
    void targetIsPerVolume_data()
    {
        QTest::addColumn<QList<CacheRelease::Candidate>>("candidates");
        QTest::addColumn<QList<qint64>>("needs"); // volumes "a" and "b"
        QTest::addColumn<QList<bool>>("refuses"); // release refused per candidate
        QTest::addColumn<QList<qsizetype>>("released");
        using C = CacheRelease::Candidate;
        const QString a = QStringLiteral("a"), b = QStringLiteral("b");
        QTest::newRow("oldest first until the need is met")
            << QList<C>{{a, 10, 3}, {a, 10, 1}, {a, 10, 2}} << QList<qint64>{15, 0} << QList<bool>{false, false, false}
            << QList<qsizetype>{1, 2};
        QTest::newRow("no shortfall releases nothing") << QList<C>{{a, 10, 1}} << QList<qint64>{-5, 0} << QList<bool>{false}
                                                       << QList<qsizetype>{};
        QTest::newRow("another volume's shortfall frees nothing here")
            << QList<C>{{a, 10, 1}, {b, 10, 2}, {b, 10, 3}} << QList<qint64>{0, 1000} << QList<bool>{false, false, false}
            << QList<qsizetype>{1, 2};
        QTest::newRow("each volume to its own need")
            << QList<C>{{a, 10, 1}, {b, 10, 2}, {a, 10, 3}, {b, 10, 4}} << QList<qint64>{5, 20} << QList<bool>{false, false, false, false}
            << QList<qsizetype>{0, 1, 3};
        QTest::newRow("a refused candidate is skipped")
            << QList<C>{{a, 10, 1}, {a, 10, 2}} << QList<qint64>{5, 0} << QList<bool>{true, false} << QList<qsizetype>{1};
    }
    void targetIsPerVolume()
    {
        QFETCH(QList<CacheRelease::Candidate>, candidates);
        QFETCH(QList<qint64>, needs);
        QFETCH(QList<bool>, refuses);
        QFETCH(QList<qsizetype>, released);
        const QHash<QString, qint64> need{{QStringLiteral("a"), needs.at(0)}, {QStringLiteral("b"), needs.at(1)}};
        QList<qsizetype> got;
        const auto result = CacheRelease::release(candidates, need, [&](qsizetype i) {
            if (refuses.at(i))
                return false;
            got << i;
            return true;
        });
        std::sort(got.begin(), got.end());
        QCOMPARE(got, released);
        QCOMPARE(result.count, qint64(released.size()));
        QCOMPARE(result.bytes, qint64(released.size()) * 10);
    }

    void shortfallOfAVolume()
    {
        QCOMPARE(CacheRelease::shortfall(25, 1000, 100), qint64(150));
        QCOMPARE(CacheRelease::shortfall(10, 1000, 500), qint64(-400));
        QCOMPARE(CacheRelease::shortfall(50, 0, 0), qint64(0));
    }

    void releaseKeepsPinnedAndUnuploadedFiles()
    {
        QCoreApplication::addLibraryPath(TestUtils::binaryDir());
        GuiTest::ProgramFolders program;
        DevServer::ServerModel model;
        DevServer::Server server{&model};
        model.addUser(SyncTest::user, SyncTest::password, QStringLiteral("Alice A."));
        QTemporaryDir dir;
        const QString local = dir.path() + QStringLiteral("/Sync/");
        QDir().mkpath(local);
        FolderMan folderMan;
        auto account = AccountManager::createAccount();
        account->setUrl(QUrl(QStringLiteral("http://devserver.test")));
        account->setDavUser(SyncTest::user);
        account->setCredentials(new SyncTest::InProcessCredentials(&server));
        AccountStatePtr state(AccountManager::instance()->addAccount(account));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);

        auto vfs = createVfsFromPlugin(Vfs::WithSuffix);
        QVERIFY(vfs);
        FolderDefinition d;
        d.alias = QStringLiteral("1");
        d.localPath = local;
        d.targetPath = QStringLiteral("/");
        d.virtualFilesMode = Vfs::WithSuffix;
        d.journalPath = d.defaultJournalPath(account);
        Folder *folder = folderMan.addFolderInternal(d, state.data(), std::move(vfs));
        QVERIFY(folder && folder->virtualFilesEnabled());

        auto write = [&](const QString &name, const QByteArray &content, int ageSecs) {
            QFile file(local + name);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(content);
            file.close();
            QVERIFY(file.open(QIODevice::ReadWrite));
            file.setFileTime(QDateTime::currentDateTime().addSecs(-ageSecs), QFileDevice::FileModificationTime);
        };
        write(QStringLiteral("pinned.txt"), QByteArray(4000, 'p'), 9000);
        write(QStringLiteral("old.txt"), QByteArray(3000, 'o'), 8000);
        write(QStringLiteral("changed.txt"), QByteArray(2000, 'c'), 7000);
        QSignalSpy finished(folder, &Folder::syncFinished);
        folderMan.scheduleFolder(folder);
        QVERIFY(finished.wait(30000));
        QVERIFY(model.node(SyncTest::user, QStringLiteral("old.txt")));
        // Files follow the folder's choice unless pinned on their own.
        QVERIFY(folder->vfs().setPinState(QString(), PinState::Unspecified));
        QVERIFY(folder->vfs().setPinState(QStringLiteral("pinned.txt"), PinState::AlwaysLocal));
        // Changed after its upload and not yet synced again.
        write(QStringLiteral("changed.txt"), QByteArray(2500, 'C'), 3600);

        {
            HalvikVudavSettings page;
            page.show();
            QVERIFY(QTest::qWaitForWindowExposed(&page));
            auto *pinnedBar = page.findChild<QProgressBar *>(QStringLiteral("pinnedBar"));
            QCOMPARE(pinnedBar->format(), QStringLiteral("Pinned: %1").arg(Utility::octetsToString(4000)));
            QCOMPARE(page.findChild<QProgressBar *>(QStringLiteral("usedBar"))->value(), 1000);

            page.findChild<QSpinBox *>(QStringLiteral("targetFreePercent"))->setValue(90);
            QTest::mouseClick(page.findChild<QPushButton *>(QStringLiteral("releaseCache")), Qt::LeftButton);
            QCOMPARE(page.findChild<QLabel *>(QStringLiteral("cacheLabel"))->text(),
                QStringLiteral("Requested release of %1 across 1 unpinned items.").arg(Utility::octetsToString(3000)));
        }
        QCOMPARE(*folder->vfs().pinState(QStringLiteral("pinned.txt")), PinState::AlwaysLocal);
        QCOMPARE(*folder->vfs().pinState(QStringLiteral("old.txt")), PinState::OnlineOnly);
        QVERIFY(*folder->vfs().pinState(QStringLiteral("changed.txt")) != PinState::OnlineOnly);

        // The next run keeps the pinned file and uploads the change before anything else.
        QSignalSpy next(folder, &Folder::syncFinished);
        folderMan.scheduleFolder(folder);
        QVERIFY(next.wait(30000));
        QCOMPARE(QFileInfo(local + QStringLiteral("pinned.txt")).size(), 4000);
        const auto *changed = model.node(SyncTest::user, QStringLiteral("changed.txt"));
        QVERIFY(changed);
        QCOMPARE(model.readFile(SyncTest::user, changed), QByteArray(2500, 'C'));
        QCOMPARE(QFileInfo(local + QStringLiteral("changed.txt")).size(), 2500);

        folderMan.unloadAndDeleteAllFolders();
        AccountManager::instance()->removeAccountState(state.data());
    }
};

HALVIK_TEST_MAIN(TestCacheRelease)
#include "test_cache_release.moc"
