// Discovery's listings and the way a run is driven: local listings on the
// thread pool, remote listing errors, the pacing of directory jobs, the
// metadata of encrypted folders, virtual files, folder quotas and new big
// folders, each against the development server in process.

#include "testutils/discoveryfixture.h"
#include "testutils/testmain.h"

#include "libsync/account/capabilities.h"

#include <QtCore/QThreadPool>
#include <QtCore/QTimer>
#include <QtCore/QVariantMap>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

#include <fcntl.h>
#include <unistd.h>

#include <optional>

using namespace FRW;
using namespace DiscoveryTest;

namespace {
const QString aliceName = QStringLiteral("alice");

QVariantMap e2eCapabilities()
{
    return {{QStringLiteral("end-to-end-encryption"),
        QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("2.0")}}}};
}

// Runs a local listing on the calling thread and collects its signals.
struct LocalListing
{
    QList<LocalInfo> entries;
    QStringList fatal, nonFatal, ignoredItems;
    bool childIgnored = false;
    bool finished = false;

    explicit LocalListing(const QString &path, const QSharedPointer<Vfs> &vfs = {})
    {
        auto *job = new DiscoverySingleLocalDirectoryJob(AccountPtr(), path, vfs, false);
        job->setAutoDelete(false);
        QObject::connect(job, &DiscoverySingleLocalDirectoryJob::finished, [this](const QList<LocalInfo> &r) {
            entries = r;
            finished = true;
        });
        QObject::connect(job, &DiscoverySingleLocalDirectoryJob::finishedFatalError, [this](const QString &e) { fatal << e; });
        QObject::connect(job, &DiscoverySingleLocalDirectoryJob::finishedNonFatalError, [this](const QString &e) { nonFatal << e; });
        QObject::connect(job, &DiscoverySingleLocalDirectoryJob::childIgnored, [this](bool b) { childIgnored = b; });
        QObject::connect(job, &DiscoverySingleLocalDirectoryJob::itemDiscovered,
            [this](const SyncFileItemPtr &item) { ignoredItems << item->_file + QLatin1Char('|') + item->details()._errorString; });
        job->run();
        delete job;
    }
    QStringList names() const
    {
        QStringList result;
        for (const auto &e : entries) {
            result << e.name + (e.isDirectory ? QStringLiteral("/") : QString());
        }
        result.sort();
        return result;
    }
};
}

class TestDiscoveryListings : public QObject
{
    Q_OBJECT

private slots:
    // The run's bookkeeping of moves and deletions across folders.
    void phaseBookkeeping()
    {
        DiscoveryPhase phase;
        phase._serverRenames.insert(QStringLiteral("A/B"), QStringLiteral("C/D"));
        QCOMPARE(phase.mapRenamedPath(QStringLiteral("A/B"), SyncFileItem::Down), QStringLiteral("A/B"));
        QCOMPARE(phase.mapRenamedPath(QStringLiteral("A/B/x"), SyncFileItem::Down), QStringLiteral("C/D/x"));
        QCOMPARE(phase.mapRenamedPath(QStringLiteral("A/B/x"), SyncFileItem::Up), QStringLiteral("A/B/x"));
        QCOMPARE(phase.mapRenamedPath(QStringLiteral("A"), SyncFileItem::Down), QStringLiteral("A"));
        QVERIFY(phase.isRenameSource(QStringLiteral("A/B")));
        QVERIFY(!phase.isRenameSource(QStringLiteral("A")));

        auto removed = SyncFileItemPtr::create();
        removed->_instruction = LODIX_INSTRUCTION_REMOVE;
        removed->_direction = SyncFileItem::Up;
        removed->_etag = "e1";
        phase._deletedItemsByPath.insert(QStringLiteral("dir/gone"), removed);
        QVERIFY(phase.recursiveCheckForDeletedParents(QStringLiteral("dir/gone/inside/file")));
        QVERIFY(!phase.recursiveCheckForDeletedParents(QStringLiteral("dir/gone2/file")));

        phase._permanentDeletePaths.insert(QStringLiteral("dir/gone"));
        phase.markPermanentDeletionRequests();
        QCOMPARE(removed->_synchronizationOptions, SyncFileItem::SynchronizationOptions::WantsPermanentDeletion);
        removed->_synchronizationOptions = SyncFileItem::SynchronizationOptions::NormalSynchronization;
        removed->_direction = SyncFileItem::Down; // a local removal is never a server-side permanent deletion
        phase.markPermanentDeletionRequests();
        QCOMPARE(removed->_synchronizationOptions, SyncFileItem::SynchronizationOptions::NormalSynchronization);

        QSignalSpy fatal(&phase, &DiscoveryPhase::fatalError);
        auto found = phase.findAndCancelDeletedJob(QStringLiteral("dir/gone"));
        QVERIFY(found.first);
        QCOMPARE(found.second, QByteArray("e1"));
        QCOMPARE(removed->_instruction, LODIX_INSTRUCTION_NONE);
        QVERIFY(fatal.isEmpty());
        QVERIFY(!phase.findAndCancelDeletedJob(QStringLiteral("dir/gone")).first);

        // An item that was not a deletion cannot be withdrawn: a fatal error.
        auto upload = SyncFileItemPtr::create();
        upload->_instruction = LODIX_INSTRUCTION_SYNC;
        phase._deletedItemsByPath.insert(QStringLiteral("odd"), upload);
        QVERIFY(phase.findAndCancelDeletedJob(QStringLiteral("odd")).first);
        QCOMPARE(fatal.size(), 1);
        QCOMPARE(fatal.at(0).at(0).toString(), QStringLiteral("Error while canceling deletion of odd"));
    }

    void localListing()
    {
        QTemporaryDir dir;
        const QString root = dir.path() + QLatin1Char('/');
        QVERIFY(QDir().mkpath(root + QStringLiteral("sub")));
        QFile f(root + QStringLiteral("file.txt"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("12345");
        f.close();
        // A name that is not UTF-8 cannot be named on the server.
        const QByteArray badName = QFile::encodeName(root) + "bad\xff\xfe.txt";
        const int fd = ::open(badName.constData(), O_CREAT | O_WRONLY, 0600);
        QVERIFY(fd >= 0);
        ::close(fd);

        LocalListing listing(root); // with its trailing "/"
        QVERIFY(listing.finished);
        // The platform layer hands the name on with replacement characters,
        // and the entry cannot be opened under that name: it stays in the list
        // as an entry that could not be examined (reported as such later).
        QCOMPARE(listing.names(), (QStringList{QStringLiteral("bad\uFFFD\uFFFD.txt"), QStringLiteral("file.txt"), QStringLiteral("sub/")}));
        for (const auto &e : std::as_const(listing.entries)) {
            if (e.name.startsWith(QLatin1String("bad"))) {
                QCOMPARE(e.type, ItemTypeSkip);
            }
        }
        const auto file = std::find_if(listing.entries.begin(), listing.entries.end(),
            [](const LocalInfo &e) { return e.name == QLatin1String("file.txt"); });
        QCOMPARE(file->size, 5);
        QCOMPARE(file->type, ItemTypeFile);
        QVERIFY(file->inode != 0);
        QVERIFY(::unlink(badName.constData()) == 0);

        QTemporaryDir empty;
        LocalListing emptyListing(empty.path());
        QVERIFY(emptyListing.finished);
        QVERIFY(emptyListing.entries.isEmpty());

        LocalListing missing(root + QStringLiteral("gone/"));
        QVERIFY(!missing.finished);
        // A folder that is not there (moved or deleted since the folder above was read) is
        // skipped as such, not as one that cannot be read.
        QCOMPARE(missing.fatal, QStringList());
        QCOMPARE(missing.nonFatal, QStringList{QStringLiteral("The folder was moved or deleted while the sync looked at it")});
    }

    // Local folders are read on the thread pool, never on the main thread.
    void localListingsRunOnThePool()
    {
        Fixture f;
        auto vfs = QSharedPointer<TestSuffixVfs>::create();
        f.options._vfs = vfs;
        for (int i = 0; i < 5; ++i) {
            f.syncedDirectory(QStringLiteral("d%1").arg(i));
            f.syncedFile(QStringLiteral("d%1/f").arg(i));
        }
        f.snapshot();
        QVERIFY(f.run());
        const auto threads = vfs->statThreads();
        QVERIFY(!threads.isEmpty());
        QVERIFY(!threads.contains(QThread::currentThread()));
    }

    // A journal without records is not read ahead, and a folder's few records
    // and entries are freed on the main thread: neither may change what a run
    // finds, whether the journal is empty, knows a few files or a folder of many.
    void resultWithAndWithoutRecords_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<bool>("known");
        QTest::newRow("empty folder") << 0 << false;
        QTest::newRow("a few files, first run") << 3 << false;
        QTest::newRow("a few files known") << 3 << true;
        QTest::newRow("many files, first run") << 150 << false;
        QTest::newRow("many files known") << 150 << true;
    }
    void resultWithAndWithoutRecords()
    {
        QFETCH(int, files);
        QFETCH(bool, known);
        Fixture f;
        QStringList expected;
        for (int i = 0; i < files; ++i) {
            const QString top = QStringLiteral("f%1").arg(i, 3, 10, QLatin1Char('0'));
            const QString inner = QStringLiteral("d/g%1").arg(i, 3, 10, QLatin1Char('0'));
            if (known) {
                f.syncedFile(top);
                f.syncedFile(inner);
            } else {
                f.serverFile(top, "server");
                f.localFile(inner, "local");
                expected << top + QStringLiteral("|NEW|Down|File|") << inner + QStringLiteral("|NEW|Up|File|");
            }
        }
        if (known && files > 0) {
            f.synced.prepend(QStringLiteral("d"));
            f.snapshot();
            // One change on each side, in the folder of many and at the top.
            f.serverFile(QStringLiteral("d/g001"), "changed on the server", T0 + 10);
            f.localFile(QStringLiteral("f002"), "changed here", T0 + 20);
            expected << QStringLiteral("f002|SYNC|Up|File|") << QStringLiteral("d/g001|SYNC|Down|File|")
                     << QStringLiteral("d|UPDATE_METADATA|Down|Directory|");
        } else if (files > 0) {
            expected << QStringLiteral("d|NEW|Up|Directory|");
        }
        QVERIFY(f.run());
        QVERIFY(f.fatalErrors.isEmpty());
        QStringList lines = f.lines();
        lines.sort();
        expected.sort();
        QCOMPARE(lines, expected);
        // The next run over the same journal finds nothing more to do when it
        // had nothing to do.
        if (files == 0) {
            QVERIFY(f.run());
            QCOMPARE(f.lines(), QStringList());
        }
    }

    void remoteListingErrors()
    {
        {
            // A folder the server refuses is skipped with the server's text; the rest goes on.
            Fixture f;
            f.serverDirectory(QStringLiteral("denied"));
            f.serverFile(QStringLiteral("denied/x"), "x");
            f.serverFile(QStringLiteral("ok.txt"), "o");
            DevServer::Fault fault;
            fault.method = "PROPFIND";
            fault.path = QStringLiteral("/remote.php/dav/files/alice/denied");
            fault.status = 403;
            fault.headers = {{"FR-ErrorString", "Access to this folder is blocked"}};
            f.server.addFault(fault);
            QVERIFY(f.run());
            QCOMPARE(f.lines(), (QStringList{QStringLiteral("ok.txt|NEW|Down|File|"),
                                    QStringLiteral("denied|IGNORE|Down|Directory|Access to this folder is blocked")}));
        }
        {
            // The root's listing failing ends the run.
            Fixture f;
            f.syncedFile(QStringLiteral("a"));
            f.snapshot();
            DevServer::Fault fault;
            fault.method = "PROPFIND";
            fault.path = QStringLiteral("/remote.php/dav/files/alice/");
            fault.status = 404;
            f.server.addFault(fault);
            QVERIFY(!f.run());
            QCOMPARE(f.fatalErrors.size(), 1);
            QVERIFY(f.lines().isEmpty());
        }
    }

    // At most max(1, parallel jobs) listings are in flight across the tree.
    void pacing_data()
    {
        QTest::addColumn<int>("parallel");
        QTest::addColumn<int>("inFlight");
        QTest::newRow("0 counts as 1") << 0 << 1;
        QTest::newRow("1") << 1 << 1;
        QTest::newRow("6") << 6 << 6;
    }
    void pacing()
    {
        QFETCH(int, parallel);
        QFETCH(int, inFlight);
        Fixture f;
        for (int i = 0; i < 10; ++i) {
            f.serverDirectory(QStringLiteral("n%1").arg(i));
            f.serverFile(QStringLiteral("n%1/f").arg(i), "x");
        }
        f.options._parallelNetworkJobs = parallel;
        f.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/n*"), -1));

        std::unique_ptr<DiscoveryPhase> phase;
        int maxHeld = 0;
        int released = 0;
        // Release one held listing whenever nothing else moves, and watch the count.
        QTimer pump;
        QObject::connect(&pump, &QTimer::timeout, [&] {
            maxHeld = std::max(maxHeld, f.server.heldReplyCount());
            QVERIFY(f.server.heldReplyCount() <= inFlight);
            if (f.server.heldReplyCount() == inFlight || (f.server.heldReplyCount() > 0 && released >= 10 - inFlight)) {
                f.server.releaseHeld(0);
                ++released;
            }
        });
        pump.start(20);
        QVERIFY(f.run(&phase));
        QCOMPARE(maxHeld, inFlight);
        QCOMPARE(released, 10);
        QCOMPARE(f.lines().size(), 20);
    }

    // Folders whose server side is not listed (only their local side and the
    // journal are read) do not wait for server listings: while as many of
    // those as allowed are held (and no more), the other folders are all done.
    void foldersListedOnlyHereDoNotWaitForTheServer()
    {
        Fixture f;
        f.options._parallelNetworkJobs = 2;
        for (int i = 0; i < 3; ++i) {
            f.serverDirectory(QStringLiteral("a%1").arg(i));
            f.serverFile(QStringLiteral("a%1/f").arg(i), "x");
        }
        for (int i = 0; i < 8; ++i) {
            f.syncedDirectory(QStringLiteral("l%1").arg(i));
            f.syncedFile(QStringLiteral("l%1/old").arg(i));
        }
        f.snapshot();
        for (int i = 0; i < 8; ++i) {
            f.localFile(QStringLiteral("l%1/new").arg(i), "new");
        }
        f.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/a*"), -1));

        const auto newHere = [&f] {
            int count = 0;
            for (const auto &item : std::as_const(f.items)) {
                count += item->_file.endsWith(QLatin1String("/new")) && item->_instruction == LODIX_INSTRUCTION_NEW;
            }
            return count;
        };
        int heldAtMost = 0;
        int doneWhileHeld = -1;
        bool firstLetGo = false;
        // Let go early only when the folders never get done, so that a fault ends the test
        // instead of hanging it (within the run's own 20 s).
        constexpr qint64 giveUpAfterMSecs = 15 * 1000;
        QElapsedTimer waited;
        waited.start();
        QTimer pump;
        QObject::connect(&pump, &QTimer::timeout, [&] {
            heldAtMost = std::max(heldAtMost, f.server.heldReplyCount());
            if (!firstLetGo && f.server.heldReplyCount() == 2) {
                // a0 and a1 are held; a2 waits for a free listing, and the folders after it keep
                // their turn behind it. Letting a0 go starts a2: from then on two listings stay
                // held while the folders listed only here go on.
                firstLetGo = true;
                f.server.releaseHeld(0);
                return;
            }
            if (firstLetGo && f.server.heldReplyCount() == 2 && newHere() == 8 && doneWhileHeld < 0) {
                doneWhileHeld = newHere();
            }
            if (f.server.heldReplyCount() > 0 && (doneWhileHeld >= 0 || waited.hasExpired(giveUpAfterMSecs))) {
                f.server.releaseHeld(0);
            }
        });
        pump.start(20);
        QVERIFY(f.run());
        QCOMPARE(heldAtMost, 2);
        QCOMPARE(doneWhileHeld, 8);
        QCOMPARE(newHere(), 8);
        for (int i = 0; i < 3; ++i) {
            QVERIFY(f.item(QStringLiteral("a%1/f").arg(i)));
        }
    }

    // An encrypted folder's listing needs its metadata; without it the folder is an error.
    void encryptedFolderMetadata()
    {
        Fixture f;
        f.account->setCapabilities(e2eCapabilities());
        f.serverDirectory(QStringLiteral("enc"));
        f.serverFile(QStringLiteral("enc/MANGLED1"), "x");
        f.serverFile(QStringLiteral("enc/MANGLED2"), "y");

        auto list = [&](const EncryptedFolderMetadataFetcher &fetcher, DiscoverySingleDirectoryJob **jobOut = nullptr) {
            auto *job = new DiscoverySingleDirectoryJob(f.account, QStringLiteral("enc"), QStringLiteral("/"), {QStringLiteral("/enc")},
                EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV2_0);
            job->setEncryptedMetadataFetcher(fetcher);
            bool failed = false;
            std::optional<HttpResult<QList<RemoteInfo>>> result;
            QObject::connect(job, &DiscoverySingleDirectoryJob::finished, [&](const HttpResult<QList<RemoteInfo>> &r) {
                failed = job->encryptedMetadataFailed();
                result = r;
            });
            QSignalSpy spy(job, &DiscoverySingleDirectoryJob::finished);
            if (jobOut) {
                *jobOut = job;
            }
            job->start();
            spy.wait(5000);
            return std::make_pair(*result, failed);
        };

        {
            // No reader for the metadata: the folder fails, its entries are not delivered.
            auto [result, failed] = list(nullptr);
            QVERIFY(!result);
            QVERIFY(failed);
            QCOMPARE(result.error().code, 0);
        }
        {
            // The reader fails (404 from the server).
            auto [result, failed] = list([](const EncryptedFolderMetadataRequest &, auto done) {
                EncryptedFolderMetadata m;
                m.httpStatus = 404;
                m.errorString = QStringLiteral("Encrypted metadata setup error!");
                done(m);
            });
            QVERIFY(!result);
            QVERIFY(failed);
        }
        {
            // A plain name from the metadata that is not one path segment.
            for (const QString bad : {QStringLiteral("../escape"), QStringLiteral("a/b"), QStringLiteral(".."), QString()}) {
                auto [result, failed] = list([bad](const EncryptedFolderMetadataRequest &, auto done) {
                    EncryptedFolderMetadata m;
                    m.valid = true;
                    m.plainNames.insert(QStringLiteral("MANGLED1"), bad);
                    done(m);
                });
                QVERIFY2(!result, qPrintable(bad));
                QVERIFY(failed);
            }
        }
        {
            EncryptedFolderMetadataRequest seen;
            auto [result, failed] = list([&seen](const EncryptedFolderMetadataRequest &request, auto done) {
                seen = request;
                EncryptedFolderMetadata m;
                m.valid = true;
                m.fileDropPresent = true;
                m.existingStatus = EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV2_0;
                m.plainNames.insert(QStringLiteral("MANGLED1"), QStringLiteral("report.pdf"));
                done(m);
            });
            QVERIFY(result);
            QVERIFY(!failed);
            QCOMPARE(seen.isTopLevel, true);
            QCOMPARE(seen.topLevelFolderPath, QStringLiteral("/"));
            QCOMPARE(seen.numericFileId, QByteArray::number(f.node(QStringLiteral("enc"))->fileId));
            QStringList names;
            for (const auto &e : *result) {
                names << e.name + QLatin1Char('|') + e.e2eeMangledName + QLatin1Char('|') + (e.isEncrypted ? QStringLiteral("enc") : QString());
            }
            QCOMPARE(names, (QStringList{QStringLiteral("report.pdf|enc/MANGLED1|enc"), QStringLiteral("MANGLED2||")}));
        }
    }

    // At the level of the run: a folder whose metadata cannot be read keeps its local files.
    void encryptedFolderMetadataFailureKeepsLocalFiles()
    {
        Fixture f;
        f.account->setCapabilities(e2eCapabilities());
        f.syncedDirectory(QStringLiteral("enc"));
        f.syncedFile(QStringLiteral("enc/MANGLED1"));
        f.snapshot();
        f.localFile(QStringLiteral("enc/plain.txt"), "local plain-named file");

        auto phase = std::make_unique<DiscoveryPhase>();
        phase->_account = f.account;
        phase->_journal = f.journal.get();
        phase->_excludedFiles = f.excludes.get();
        phase->_localRoot = f.localRoot();
        phase->_remoteRoot = QStringLiteral("/");
        phase->_syncOptions = f.options;
        phase->_localDiscoveryFilter = [](const QString &) { return true; };
        QList<SyncFileItemPtr> items;
        connect(phase.get(), &DiscoveryPhase::itemDiscovered, [&](const SyncFileItemPtr &i) { items << i; });
        QSignalSpy finished(phase.get(), &DiscoveryPhase::finished);
        QSignalSpy fatal(phase.get(), &DiscoveryPhase::fatalError);

        auto dirItem = SyncFileItemPtr::create();
        dirItem->_file = QStringLiteral("enc");
        dirItem->_type = ItemTypeDirectory;
        dirItem->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV2_0;
        ProcessDirectoryJob::PathTuple path{QStringLiteral("enc"), QStringLiteral("enc"), QStringLiteral("enc"), QStringLiteral("enc")};
        auto *job = new ProcessDirectoryJob(phase.get(), PinState::AlwaysLocal, path, dirItem, SyncFileItemPtr(),
            ProcessDirectoryJob::NormalQuery, 0, phase.get());
        phase->startRootJob(job);
        QVERIFY(finished.wait(5000));
        QVERIFY(fatal.isEmpty());
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.first()->_file, QStringLiteral("enc"));
        // It fails (reported, and listed again next time) rather than being skipped.
        QCOMPARE(items.first()->_instruction, LODIX_INSTRUCTION_ERROR);
        QCOMPARE(items.first()->_status, SyncFileItem::NormalError);
        QVERIFY(!items.first()->details()._errorString.isEmpty());
    }

    // Without the user's keys an encrypted folder is left out like an
    // unselected one, and the selective-sync lists keep what they held.
    void encryptedFolderWithoutKeysIsLeftOut()
    {
        Fixture f;
        f.account->setCapabilities(e2eCapabilities());
        f.serverFile(QStringLiteral("enc/MANGLED"), "x");
        f.node(QStringLiteral("enc"))->isEncrypted = true;
        QVERIFY(f.journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {QStringLiteral("zzz/")}));
        QVERIFY(f.run());
        QCOMPARE(f.lines(), QStringList());
        bool ok = false;
        QCOMPARE(f.journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok),
            (QStringList{QStringLiteral("enc/"), QStringLiteral("zzz/")}));
        QVERIFY(ok);
        QCOMPARE(f.journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist, &ok),
            QStringList{QStringLiteral("enc/")});
    }

    void virtualFiles()
    {
        Fixture f;
        auto vfs = QSharedPointer<TestSuffixVfs>::create();
        f.options._vfs = vfs;
        f.syncedFile(QStringLiteral("hydrated.txt"));
        f.syncedFile(QStringLiteral("dehydrate-me.txt"));
        f.serverFile(QStringLiteral("online.txt"), "abc");
        f.localFile(QStringLiteral("online.txt.halvik-drive"), " ");
        f.snapshot();
        // online.txt is a placeholder; the journal records it under its suffixed name.
        SyncJournalFileRecord rec;
        rec._path = "online.txt.halvik-drive";
        rec._type = ItemTypeVirtualFile;
        auto *n = f.node(QStringLiteral("online.txt"));
        rec._etag = n->etag;
        rec._fileId = f.model.formatFileId(n->fileId).toUtf8();
        rec._modtime = n->mtime;
        rec._fileSize = n->size;
        rec._remotePerm = RemotePermissions::fromServerString(n->effectivePermissions(),
            RemotePermissions::MountedPermissionAlgorithm::KeepAsSent, QMap<QString, QString>());
        QVERIFY(f.journal->setFileRecord(rec));
        QVERIFY(f.journal->internalPinStates().setForPath("dehydrate-me.txt", PinState::OnlineOnly));
        f.serverFile(QStringLiteral("new-online.txt"), "new");
        f.serverFile(QStringLiteral("keep/new-local.txt"), "new");
        vfs->pins.insert(QStringLiteral("keep"), PinState::AlwaysLocal);
        f.localDirectory(QStringLiteral("keep"));
        QVERIFY(f.run());
        QCOMPARE(f.lines(), (QStringList{
                                QStringLiteral("dehydrate-me.txt|SYNC|Down|VirtualFileDehydration|"),
                                QStringLiteral("new-online.txt.halvik-drive|NEW|Down|VirtualFile|"),
                                QStringLiteral("keep/new-local.txt|NEW|Down|File|"),
                                // Made on both sides: no conflict for folders.
                                QStringLiteral("keep|UPDATE_METADATA|Down|Directory|"),
                            }));
        QCOMPARE(f.item(QStringLiteral("dehydrate-me.txt"))->details()._renameTarget, QStringLiteral("dehydrate-me.txt.halvik-drive"));
    }

    void folderQuota()
    {
        Fixture f;
        f.model.setQuota(aliceName, 1000);
        f.syncedDirectory(QStringLiteral("docs"));
        f.snapshot();
        // The last sync stored 100 free bytes for docs.
        SyncJournalFileRecord docs;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("docs"), &docs));
        docs._folderQuota.bytesAvailable = 100;
        QVERIFY(f.journal->setFileRecord(docs));
        f.localFile(QStringLiteral("docs/big.bin"), QByteArray(200, 'x'));
        f.localFile(QStringLiteral("docs/small.bin"), QByteArray(50, 'x'));
        f.localFile(QStringLiteral("docs/empty.bin"), QByteArray());
        std::unique_ptr<DiscoveryPhase> phase;
        QVERIFY(f.run(&phase));
        QCOMPARE(f.lines(), (QStringList{
                                QStringLiteral("docs/big.bin|ERROR|Up|File|Upload of 200 B exceeds 100 B of space left in folder docs."),
                                QStringLiteral("docs/empty.bin|NEW|Up|File|"),
                                QStringLiteral("docs/small.bin|NEW|Up|File|"),
                            }));
        QVERIFY(phase->_followUpSyncRequested);
        QCOMPARE(phase->_filesToScheduleSync.value(QStringLiteral("docs/big.bin")), 60);
    }

    void rootQuotaReachesTheAccount()
    {
        Fixture f;
        f.model.setQuota(aliceName, 1000);
        f.serverFile(QStringLiteral("x"), QByteArray(10, 'x'));
        auto phase = std::make_unique<DiscoveryPhase>();
        phase->_account = f.account;
        phase->_journal = f.journal.get();
        phase->_localRoot = f.localRoot();
        phase->_remoteRoot = QStringLiteral("/");
        phase->_syncOptions = f.options;
        phase->_localDiscoveryFilter = [](const QString &) { return true; };
        auto *job = new ProcessDirectoryJob(phase.get(), PinState::AlwaysLocal, 0, phase.get());
        QSignalSpy quota(job, &ProcessDirectoryJob::updatedRootFolderQuota);
        QSignalSpy finished(phase.get(), &DiscoveryPhase::finished);
        phase->startRootJob(job);
        QVERIFY(finished.wait(5000));
        QCOMPARE(quota.size(), 1);
        QCOMPARE(quota.at(0).at(0).value<int64_t>(), 10);
        QCOMPARE(quota.at(0).at(1).value<int64_t>(), 990);
    }

    void newBigFolders()
    {
        Fixture f;
        f.options._newBigFolderSizeLimit = 20;
        f.serverFile(QStringLiteral("big/f"), QByteArray(20, 'x')); // exactly the limit
        f.serverFile(QStringLiteral("small/f"), QByteArray(18, 'x'));
        f.serverFile(QStringLiteral("small/sub/g"), QByteArray(1, 'x'));
        std::unique_ptr<DiscoveryPhase> phase;
        f.server.clearRequests();
        QVERIFY(f.run(&phase));
        QCOMPARE(f.bigFolders, QStringList{QStringLiteral("big")});
        QCOMPARE(f.lines(), (QStringList{QStringLiteral("small/f|NEW|Down|File|"), QStringLiteral("small/sub/g|NEW|Down|File|"),
                                QStringLiteral("small/sub|NEW|Down|Directory|"), QStringLiteral("small|NEW|Down|Directory|")}));
        // small/ is remembered, so small/sub was not asked about.
        QCOMPARE(phase->_selectiveSyncWhiteList, QStringList{QStringLiteral("small/")});
        int sizeChecks = 0;
        for (const auto &r : f.server.requests("PROPFIND")) {
            sizeChecks += r.header("Depth") == "0" ? 1 : 0;
        }
        QCOMPARE(sizeChecks, 2);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestDiscoveryListings)
#include "test_discovery_listings.moc"
