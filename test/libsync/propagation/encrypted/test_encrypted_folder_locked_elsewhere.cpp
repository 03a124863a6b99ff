// Whole sync runs against the development server while another device holds the lock of an
// encrypted folder (or a client that died holding it, until the server lets the lock run out):
// every change that must write the folder's metadata waits with its reason, the rest of the run
// goes on, nothing is lost or taken back meanwhile, and once the lock has run out the change
// goes through.

#include "testutils/encryptedsyncfixture.h"
#include "testutils/testmain.h"

#include <QtCore/QDirIterator>
#include <QtTest/QTest>

#include <functional>

using namespace FRW;
using namespace SyncTest;

namespace {

constexpr qint64 lockLifetimeMs = 60'000;

struct LockedFolder : EncryptedSyncFixture
{
    qint64 serverNow = 1'000'000;

    // "Secret" holding a.txt and Sub/c.txt, synced; the server's locks live for a minute of
    // the test's own clock.
    LockedFolder()
    {
        api.setClock([this] { return serverNow; });
        api.setLockLifetime(lockLifetimeMs);
        makeEncryptedFolder(QStringLiteral("Secret"));
        [this] { QVERIFY(sync()); }();
        localWrite(QStringLiteral("Secret/a.txt"), "first");
        localMkdir(QStringLiteral("Secret/Sub"));
        localWrite(QStringLiteral("Secret/Sub/c.txt"), "third");
        [this] { QVERIFY(sync()); }();
        [this] { QVERIFY(sync()); }();
    }

    bool hasRecord(const QString &path) const
    {
        SyncJournalFileRecord record;
        return journal->getFileRecord(path, &record) && record.isValid();
    }

    // The local tree below a folder, "path" or "path/" for folders, with the contents of files.
    QStringList tree(const QString &root) const
    {
        QStringList result;
        QDirIterator it(local(root), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next().mid(localPath.size());
            result.append(QFileInfo(it.filePath()).isDir() ? QString(path + QLatin1Char('/'))
                                                            : QString(path + QLatin1Char('=') + QString::fromUtf8(localData(path))));
        }
        result.sort();
        return result;
    }
};

// The path of an entry of LockedFolder::tree().
QString pathOf(const QString &entry)
{
    return entry.endsWith(QLatin1Char('/')) ? entry.chopped(1) : entry.section(QLatin1Char('='), 0, 0);
}

struct Operation
{
    QString refused; // the item that waits for the lock
    QString reason;
    std::function<void(LockedFolder &)> change;
    // What a second device that syncs after the lock ran out finds below Secret.
    QStringList treeAfter;
};

}

Q_DECLARE_METATYPE(Operation)

class TestEncryptedFolderLockedElsewhere : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("LANG", "en_US.UTF-8");
        qputenv("TZ", "UTC");
    }

    void changeWaitsForTheLockAndGoesThroughOnceItRunsOut_data()
    {
        QTest::addColumn<Operation>("op");
        const QString a = QStringLiteral("Secret/a.txt=first");
        const QString sub = QStringLiteral("Secret/Sub/");
        const QString c = QStringLiteral("Secret/Sub/c.txt=third");
        QTest::newRow("folder created") << Operation{QStringLiteral("Secret/New"),
            QStringLiteral("The encrypted folder of Secret/New is locked by another device; the folder is created once that lock is let go."),
            [](LockedFolder &f) {
                f.localMkdir(QStringLiteral("Secret/New"));
                f.localWrite(QStringLiteral("Secret/New/n.txt"), "new");
            },
            {QStringLiteral("Secret/New/"), QStringLiteral("Secret/New/n.txt=new"), sub, c, a}};
        QTest::newRow("file deleted") << Operation{QStringLiteral("Secret/a.txt"),
            QStringLiteral("The encrypted folder of Secret/a.txt is locked by another device; it is deleted on the server once that lock is let go."),
            [](LockedFolder &f) { f.localRemove(QStringLiteral("Secret/a.txt")); }, {sub, c}};
        QTest::newRow("folder deleted") << Operation{QStringLiteral("Secret/Sub"),
            QStringLiteral("The encrypted folder of Secret/Sub is locked by another device; it is deleted on the server once that lock is let go."),
            [](LockedFolder &f) { f.localRemove(QStringLiteral("Secret/Sub")); }, {a}};
        QTest::newRow("file renamed") << Operation{QStringLiteral("Secret/a.txt"),
            QStringLiteral("The encrypted folder of Secret/a.txt is locked by another device; it is deleted on the server once that lock is let go."),
            [](LockedFolder &f) { QVERIFY(QFile::rename(f.local(QStringLiteral("Secret/a.txt")), f.local(QStringLiteral("Secret/b.txt")))); },
            {sub, c, QStringLiteral("Secret/b.txt=first")}};
        QTest::newRow("folder renamed") << Operation{QStringLiteral("Secret/Moved"),
            QStringLiteral("The encrypted folder of Secret/Moved is locked by another device; the folder is created once that lock is let go."),
            [](LockedFolder &f) { QVERIFY(QDir().rename(f.local(QStringLiteral("Secret/Sub")), f.local(QStringLiteral("Secret/Moved")))); },
            {QStringLiteral("Secret/Moved/"), QStringLiteral("Secret/Moved/c.txt=third"), a}};
        QTest::newRow("encrypted folder deleted") << Operation{QStringLiteral("Secret"),
            QStringLiteral("The encrypted folder Secret is locked by another device; it is deleted on the server once that lock is let go."),
            [](LockedFolder &f) { f.localRemove(QStringLiteral("Secret")); }, {}};
    }

    void changeWaitsForTheLockAndGoesThroughOnceItRunsOut()
    {
        QFETCH(Operation, op);
        LockedFolder f;
        const QStringList before = f.tree(QStringLiteral("Secret"));
        const QByteArray metadataBefore = f.api.metadata(f.folderId);
        f.api.lockAsOtherClient(f.folderId);
        op.change(f);
        const QStringList changed = f.localExists(QStringLiteral("Secret")) ? f.tree(QStringLiteral("Secret")) : QStringList();
        f.localWrite(QStringLiteral("plain.txt"), "goes up meanwhile");

        // Twice while the lock is held: the change waits with its reason each time (no
        // escalation into a blacklisted error), and neither side loses or takes back anything.
        for (int run = 0; run < 2; ++run) {
            f.serverNow += lockLifetimeMs / 3;
            QVERIFY(!f.sync());
            const auto item = f.completed(op.refused);
            QVERIFY2(item, qPrintable(op.refused));
            QCOMPARE(item->_status, SyncFileItem::SoftError);
            QCOMPARE(item->details()._errorString, op.reason);
            for (const auto &other : std::as_const(f.completedItems))
                QVERIFY2(other->_status != SyncFileItem::FatalError, qPrintable(other->_file));
            QCOMPARE(f.serverData(QStringLiteral("plain.txt")), QByteArray("goes up meanwhile"));
            QCOMPARE(f.api.metadata(f.folderId), metadataBefore);
            QVERIFY(f.journal->e2EeLockedFolders().isEmpty());
            QCOMPARE(f.localExists(QStringLiteral("Secret")) ? f.tree(QStringLiteral("Secret")) : QStringList(), changed);
            // Nothing went up in the clear into the encrypted folder.
            for (const QString &entry : changed) {
                const QString path = pathOf(entry);
                QVERIFY2(!f.serverExists(path), qPrintable(path));
            }
            // What was deleted here keeps its record until it has gone from the server.
            QVERIFY(f.hasRecord(QStringLiteral("Secret")));
            for (const QString &entry : before) {
                const QString path = pathOf(entry);
                QVERIFY2(f.hasRecord(path), qPrintable(path));
            }
        }

        f.serverNow += lockLifetimeMs;
        QVERIFY(f.sync());
        QVERIFY(f.api.lockToken(f.folderId).isEmpty());
        QVERIFY(f.sync());
        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        QCOMPARE(f.localExists(QStringLiteral("Secret")) ? f.tree(QStringLiteral("Secret")) : QStringList(), op.treeAfter);
        QCOMPARE(f.localData(QStringLiteral("plain.txt")), QByteArray("goes up meanwhile"));
    }

    // A folder moved out of the encrypted folder is made anew as an encrypted folder of its
    // own; another device locks it as soon as it is made (as a run that died holding its lock
    // would). The folder waits with its reason, flagged on the server so that nothing below it
    // goes up in the clear meanwhile, and is completed once the lock has run out.
    void newEncryptedFolderWaitsForTheLockAndIsCompletedOnceItRunsOut()
    {
        LockedFolder f;
        const QString sub = QStringLiteral("Sub");
        QMetaObject::Connection lockOnMake = QObject::connect(&f.server, &DevServer::Server::requestHandled,
            [&f, sub](const QByteArray &method, const QString &path, int status) {
                if (method == "MKCOL" && status == 201 && path.endsWith(QLatin1Char('/') + sub)) {
                    const auto *node = f.model.node(user, sub);
                    QVERIFY(node);
                    f.api.lockAsOtherClient(QByteArray::number(node->fileId));
                }
            });
        f.localMove(QStringLiteral("Secret/Sub"), sub);
        f.localWrite(QStringLiteral("plain.txt"), "goes up meanwhile");

        for (int run = 0; run < 2; ++run) {
            f.serverNow += lockLifetimeMs / 3;
            QVERIFY(!f.sync());
            if (run == 0) {
                const auto item = f.completed(sub);
                QVERIFY(item);
                QCOMPARE(item->_status, SyncFileItem::SoftError);
                QCOMPARE(item->details()._errorString,
                    QStringLiteral("The new encrypted folder Sub is locked by another device; it is encrypted once that lock is let go."));
            }
            for (const auto &other : std::as_const(f.completedItems))
                QVERIFY2(other->_status != SyncFileItem::FatalError, qPrintable(other->_file));
            QCOMPARE(f.serverData(QStringLiteral("plain.txt")), QByteArray("goes up meanwhile"));
            const auto *node = f.model.node(user, sub);
            QVERIFY(node);
            QVERIFY(node->isEncrypted);
            QVERIFY(node->children.empty());
            QCOMPARE(f.tree(sub), QStringList{QStringLiteral("Sub/c.txt=third")});
        }
        QObject::disconnect(lockOnMake);

        f.serverNow += lockLifetimeMs;
        QVERIFY(f.sync());
        QVERIFY(f.sync());
        const QByteArray subId = QByteArray::number(f.model.node(user, sub)->fileId);
        QVERIFY(!f.api.metadata(subId).isEmpty());
        QVERIFY(f.api.lockToken(subId).isEmpty());
        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        QCOMPARE(f.tree(sub), QStringList{QStringLiteral("Sub/c.txt=third")});
        QCOMPARE(f.tree(QStringLiteral("Secret")), QStringList{QStringLiteral("Secret/a.txt=first")});
    }
};

HALVIK_TEST_MAIN(TestEncryptedFolderLockedElsewhere)
#include "test_encrypted_folder_locked_elsewhere.moc"
