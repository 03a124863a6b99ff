// Deleting inside an end-to-end encrypted folder and deleting an encrypted
// top-level folder, through the propagator against the development server:
// the metadata changes before the DELETE, the lock token and the trash-bin skip
// go with it, the journal follows the server, and every failure fails the item
// without deleting what the metadata still lists. Also the work below a nested
// folder whose encrypted top-level folder the journal does not know.

#include "testutils/e2epropagationfixture.h"
#include "testutils/testmain.h"

#include <QtTest/QTest>

using namespace FRW;
using namespace E2ePropagationTest;
using Status = EncryptionStatusEnums::ItemEncryptionStatus;

namespace {

const QString davRoot = QStringLiteral("/remote.php/dav/files/alice/");

DevServer::RecordedRequest lastDelete(const Fixture &f, const QString &serverPath)
{
    const auto deletes = f.server.requests("DELETE");
    for (auto it = deletes.crbegin(); it != deletes.crend(); ++it) {
        if (it->path == davRoot + serverPath)
            return *it;
    }
    return {};
}

QByteArray metadataWriteToken(const Fixture &f)
{
    for (const auto &r : f.server.requests("PUT")) {
        if (r.path.contains(QStringLiteral("/api/v2/meta-data/")))
            return r.header("e2e-token");
    }
    return {};
}

}

class TestEncryptedRemoteDeletes : public QObject
{
    Q_OBJECT

private slots:
    // The entry leaves the metadata, which is uploaded under the lock; then the
    // DELETE with the token, the journal row goes and the folder is unlocked.
    void deletingAnEncryptedFile()
    {
        Fixture f;
        f.makeTopLevel(QStringLiteral("enc"));
        const QString a = f.addItem(QStringLiteral("enc"), QStringLiteral("enc/a.txt"), QStringLiteral("enc"), false);
        const QString b = f.addItem(QStringLiteral("enc"), QStringLiteral("enc/b.txt"), QStringLiteral("enc"), false);
        f.server.clearRequests();

        auto item = PropagationTest::item(QStringLiteral("enc/a.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up);
        item->editDetails()._e2eMangledName = a;
        QVERIFY(f.run({item}));
        QCOMPARE(f.completedItem(QStringLiteral("enc/a.txt")).status, SyncFileItem::Success);

        QVERIFY(!f.model.node(QStringLiteral("alice"), a));
        QVERIFY(f.model.node(QStringLiteral("alice"), b));
        QCOMPARE(f.fileNames(f.readMetadata(QStringLiteral("enc"))), QStringList{QStringLiteral("b.txt")});
        QVERIFY(!f.record(QStringLiteral("enc/a.txt")).isValid());
        QVERIFY(f.record(QStringLiteral("enc/b.txt")).isValid());
        QVERIFY(f.api.lockToken(f.idOf(QStringLiteral("enc"))).isEmpty());

        const auto del = lastDelete(f, a);
        QVERIFY(!del.header("e2e-token").isEmpty());
        QCOMPARE(del.header("e2e-token"), metadataWriteToken(f));
        QCOMPARE(del.header("X-BV-Skip-Trashbin"), QByteArray("true"));
        const auto calls = f.calls();
        QVERIFY(calls.indexOf(QStringLiteral("PUT meta-data")) < calls.indexOf(QStringLiteral("DELETE /") + a));
        QVERIFY(calls.indexOf(QStringLiteral("DELETE /") + a) < calls.indexOf(QStringLiteral("DELETE lock")));
    }

    void deletingAnEncryptedFileFails_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("deleteSent");
        QTest::addColumn<bool>("recordKept");
        QTest::addColumn<QString>("error");

        QTest::newRow("metadata update refused") << "update" << false << true << "Could not update the metadata";
        QTest::newRow("lock refused") << "lock" << false << true << "is locked by another device";
        QTest::newRow("delete refused") << "delete" << true << true << QString();
        QTest::newRow("unlock refused") << "unlock" << true << false << "Failed to unlock encrypted folder";
        QTest::newRow("metadata unreadable") << "metadata" << false << true << QString();
    }

    // A failed step fails the item; no DELETE follows a metadata update that
    // did not happen, and the journal row and the metadata entry stay while the file does.
    void deletingAnEncryptedFileFails()
    {
        QFETCH(QString, failure);
        QFETCH(bool, deleteSent);
        QFETCH(bool, recordKept);
        QFETCH(QString, error);

        Fixture f;
        f.makeTopLevel(QStringLiteral("enc"));
        const QString a = f.addItem(QStringLiteral("enc"), QStringLiteral("enc/a.txt"), QStringLiteral("enc"), false);
        const QByteArray id = f.idOf(QStringLiteral("enc"));
        if (failure == QLatin1String("update"))
            f.server.addFault(f.fault("PUT", Fixture::apiPath(QStringLiteral("meta-data"), id), 500));
        else if (failure == QLatin1String("lock"))
            f.api.lockAsOtherClient(id);
        else if (failure == QLatin1String("delete"))
            f.server.addFault(f.fault("DELETE", davRoot + a, 403));
        else if (failure == QLatin1String("unlock"))
            f.server.addFault(f.fault("DELETE", Fixture::apiPath(QStringLiteral("lock"), id), 500));
        else
            f.api.setMetadata(id, "not a metadata document", "signature");
        f.server.clearRequests();

        auto item = PropagationTest::item(QStringLiteral("enc/a.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up);
        item->editDetails()._e2eMangledName = a;
        QVERIFY(f.run({item}));
        const auto done = f.completedItem(QStringLiteral("enc/a.txt"));
        QVERIFY(done.status != SyncFileItem::Success);
        QVERIFY(!done.error.isEmpty());
        QVERIFY2(done.error.contains(error), qPrintable(done.error));
        QCOMPARE(!lastDelete(f, a).path.isEmpty(), deleteSent);
        QCOMPARE(f.record(QStringLiteral("enc/a.txt")).isValid(), recordKept);
        QCOMPARE(f.calls().count(QStringLiteral("POST lock")), failure == QLatin1String("metadata") ? 0 : 1);
        if (failure != QLatin1String("lock") && failure != QLatin1String("unlock"))
            QVERIFY(f.api.lockToken(id).isEmpty());
        if (!deleteSent)
            QVERIFY(f.model.node(QStringLiteral("alice"), a));
        // Where the file stays, so does its entry: a metadata update made under the lock is
        // rolled back when the DELETE after it fails, else the file would lose its name.
        if (failure != QLatin1String("unlock") && failure != QLatin1String("metadata")) {
            QVERIFY(f.model.node(QStringLiteral("alice"), a));
            QCOMPARE(f.fileNames(f.readMetadata(QStringLiteral("enc"))), QStringList{QStringLiteral("a.txt")});
        }
    }

    // A file whose folder has no metadata on the server is deleted without
    // lock or token.
    void deletingWithoutMetadataOnTheServer()
    {
        Fixture f;
        f.makeTopLevel(QStringLiteral("enc"));
        const QString a = f.addItem(QStringLiteral("enc"), QStringLiteral("enc/a.txt"), QStringLiteral("enc"), false);
        f.api.setMetadata(f.idOf(QStringLiteral("enc")), QByteArray());
        f.server.clearRequests();

        auto item = PropagationTest::item(QStringLiteral("enc/a.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up);
        item->editDetails()._e2eMangledName = a;
        QVERIFY(f.run({item}));
        QCOMPARE(f.completedItem(QStringLiteral("enc/a.txt")).status, SyncFileItem::Success);
        QVERIFY(!f.model.node(QStringLiteral("alice"), a));
        QVERIFY(lastDelete(f, a).header("e2e-token").isEmpty());
        QVERIFY(!f.calls().contains(QStringLiteral("POST lock")));
        QVERIFY(!f.record(QStringLiteral("enc/a.txt")).isValid());
    }

    // The whole root folder: emptied metadata under the lock, every child
    // deleted with the token, unlock, flag cleared, then the folder itself.
    void deletingAnEncryptedRootFolder()
    {
        Fixture f;
        f.makeTopLevel(QStringLiteral("enc"));
        const QString a = f.addItem(QStringLiteral("enc"), QStringLiteral("enc/a.txt"), QStringLiteral("enc"), false);
        const QString sub = f.addItem(QStringLiteral("enc"), QStringLiteral("enc/sub"), QStringLiteral("enc"), true);
        f.addItem(sub, QStringLiteral("enc/sub/x.txt"), QStringLiteral("enc"), false);
        f.server.clearRequests();

        auto item = PropagationTest::item(QStringLiteral("enc"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up, ItemTypeDirectory);
        item->_e2eEncryptionStatus = Status::EncryptedMigratedV2_0;
        item->_fileId = f.record(QStringLiteral("enc"))._fileId;
        QVERIFY(f.run({item}));
        QCOMPARE(f.completedItem(QStringLiteral("enc")).status, SyncFileItem::Success);

        QVERIFY(!f.model.node(QStringLiteral("alice"), QStringLiteral("enc")));
        for (const QString &path : {QStringLiteral("enc"), QStringLiteral("enc/a.txt"), QStringLiteral("enc/sub"), QStringLiteral("enc/sub/x.txt")})
            QVERIFY2(!f.record(path).isValid(), qPrintable(path));

        const QByteArray token = metadataWriteToken(f);
        QVERIFY(!token.isEmpty());
        for (const QString &child : {a, sub}) {
            const auto del = lastDelete(f, child);
            QCOMPARE(del.header("e2e-token"), token);
            QCOMPARE(del.header("X-BV-Skip-Trashbin"), QByteArray("true"));
        }
        const auto calls = f.calls();
        const auto at = [&](const QString &call) { return calls.indexOf(call); };
        QVERIFY(at(QStringLiteral("PUT meta-data")) >= 0);
        QVERIFY(at(QStringLiteral("PUT meta-data")) < at(QStringLiteral("DELETE /") + a));
        QVERIFY(at(QStringLiteral("DELETE /") + sub) < at(QStringLiteral("DELETE lock")));
        QVERIFY(at(QStringLiteral("DELETE /") + a) < at(QStringLiteral("DELETE lock")));
        QVERIFY(at(QStringLiteral("DELETE lock")) < at(QStringLiteral("DELETE encrypted")));
        QVERIFY(at(QStringLiteral("DELETE encrypted")) < at(QStringLiteral("DELETE /enc")));
        QCOMPARE(lastDelete(f, QStringLiteral("enc")).header("X-BV-Skip-Trashbin"), QByteArray("true"));
    }

    void deletingAnEncryptedRootFolderFails_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("childrenDeleted");
        QTest::addColumn<QString>("error");

        QTest::newRow("child delete refused") << "child" << true << QString();
        QTest::newRow("metadata update refused") << "update" << false << "Could not update the metadata";
        QTest::newRow("lock refused") << "lock" << false << "is locked by another device";
        QTest::newRow("flag clear refused") << "flag" << true << "Could not remove the encryption flag";
        QTest::newRow("unlock refused") << "unlock" << true << "Failed to unlock encrypted folder";
        // After its flag was cleared: left plain, the folder kept ciphertext nobody could remove.
        QTest::newRow("folder delete refused") << "folder" << true << QString();
        // And setting the flag again refused too: the user learns what the folder is left as.
        QTest::newRow("folder delete and flag set refused") << "folder and flag" << true << "is no longer marked encrypted";
    }

    // A failed step fails the item and keeps the folder, its flag (set again
    // when the folder's own DELETE failed after clearing it) and its journal row; a child keeps its row while it is still on the server; a
    // refused lock is asked for once.
    void deletingAnEncryptedRootFolderFails()
    {
        QFETCH(QString, failure);
        QFETCH(bool, childrenDeleted);
        QFETCH(QString, error);

        Fixture f;
        f.makeTopLevel(QStringLiteral("enc"));
        const QString a = f.addItem(QStringLiteral("enc"), QStringLiteral("enc/a.txt"), QStringLiteral("enc"), false);
        const QString sub = f.addItem(QStringLiteral("enc"), QStringLiteral("enc/sub"), QStringLiteral("enc"), true);
        f.addItem(sub, QStringLiteral("enc/sub/x.txt"), QStringLiteral("enc"), false);
        const QByteArray id = f.idOf(QStringLiteral("enc"));
        if (failure == QLatin1String("child"))
            f.server.addFault(f.fault("DELETE", davRoot + a, 500));
        else if (failure == QLatin1String("update"))
            f.server.addFault(f.fault("PUT", Fixture::apiPath(QStringLiteral("meta-data"), id), 500));
        else if (failure == QLatin1String("lock"))
            f.api.lockAsOtherClient(id);
        else if (failure == QLatin1String("flag"))
            f.server.addFault(f.fault("DELETE", Fixture::apiPath(QStringLiteral("encrypted"), "*"), 500));
        else if (failure.startsWith(QLatin1String("folder")))
            f.server.addFault(f.fault("DELETE", davRoot + QStringLiteral("enc"), 500));
        if (failure == QLatin1String("folder and flag"))
            f.server.addFault(f.fault("PUT", Fixture::apiPath(QStringLiteral("encrypted"), "*"), 500));
        else if (failure == QLatin1String("unlock"))
            f.server.addFault(f.fault("DELETE", Fixture::apiPath(QStringLiteral("lock"), id), 500));
        f.server.clearRequests();

        auto item = PropagationTest::item(QStringLiteral("enc"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up, ItemTypeDirectory);
        item->_e2eEncryptionStatus = Status::EncryptedMigratedV2_0;
        item->_fileId = f.record(QStringLiteral("enc"))._fileId;
        QVERIFY(f.run({item}));
        const auto done = f.completedItem(QStringLiteral("enc"));
        QVERIFY(done.status != SyncFileItem::Success);
        QVERIFY(!done.error.isEmpty());
        QVERIFY2(done.error.contains(error), qPrintable(done.error));

        const auto *node = f.model.node(QStringLiteral("alice"), QStringLiteral("enc"));
        QVERIFY(node);
        QCOMPARE(node->isEncrypted, failure != QLatin1String("folder and flag"));
        QVERIFY(f.record(QStringLiteral("enc")).isValid());
        QCOMPARE(f.calls().count(QStringLiteral("POST lock")), 1);
        QCOMPARE(!lastDelete(f, sub).path.isEmpty(), childrenDeleted);
        if (failure == QLatin1String("child")) {
            QVERIFY(f.model.node(QStringLiteral("alice"), a));
            QVERIFY(f.record(QStringLiteral("enc/a.txt")).isValid());
            QVERIFY(!f.record(QStringLiteral("enc/sub")).isValid());
            QVERIFY(!f.record(QStringLiteral("enc/sub/x.txt")).isValid());
        }
        if (!childrenDeleted) {
            QVERIFY(f.record(QStringLiteral("enc/a.txt")).isValid());
            QVERIFY(f.model.node(QStringLiteral("alice"), a));
        }
        if (failure != QLatin1String("lock") && failure != QLatin1String("unlock"))
            QVERIFY(f.api.lockToken(id).isEmpty());
    }

    // Without metadata on the server the children go without lock or token,
    // and then the folder itself; a child row without an encrypted name never
    // turns into a DELETE of the sync folder's root.
    void deletingARootFolderWithoutMetadataOrWithANamelessChild()
    {
        for (const bool nameless : {false, true}) {
            Fixture f;
            f.makeTopLevel(QStringLiteral("enc"));
            const QString a = f.addItem(QStringLiteral("enc"), QStringLiteral("enc/a.txt"), QStringLiteral("enc"), false);
            const QByteArray id = f.idOf(QStringLiteral("enc"));
            if (nameless)
                f.putEncryptedRecord(QStringLiteral("enc/ghost"), ItemTypeFile, QString(), false);
            else
                f.api.setMetadata(id, QByteArray());
            f.server.clearRequests();

            auto item = PropagationTest::item(QStringLiteral("enc"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up, ItemTypeDirectory);
            item->_e2eEncryptionStatus = Status::EncryptedMigratedV2_0;
            item->_fileId = f.record(QStringLiteral("enc"))._fileId;
            QVERIFY(f.run({item}));
            QCOMPARE(f.completedItem(QStringLiteral("enc")).status, SyncFileItem::Success);
            QVERIFY(!f.model.node(QStringLiteral("alice"), QStringLiteral("enc")));
            QVERIFY(!f.record(QStringLiteral("enc")).isValid());
            QVERIFY(!f.record(QStringLiteral("enc/ghost")).isValid());
            const auto calls = f.calls();
            QVERIFY(!calls.contains(QStringLiteral("DELETE /")));
            QVERIFY(!calls.contains(QStringLiteral("DELETE ")));
            QCOMPARE(lastDelete(f, a).header("e2e-token").isEmpty(), !nameless);
            QCOMPARE(calls.contains(QStringLiteral("POST lock")), nameless);
        }
    }
    // A nested encrypted folder whose journal knows no encrypted folder above it (the
    // top-level folder's record says plain): the lookup of its top-level folder ends at the
    // plain folder above. The work below took that folder for it: it asked for the plain
    // folder's metadata (a download or deletion then failed with a misleading reason) and a
    // new folder or a metadata update failed the whole run. Each fails alone now, with its
    // reason, before anything is asked of the encryption API.
    void workBelowAFolderWithoutAKnownEncryptedTopLevelFolderFailsAlone_data()
    {
        QTest::addColumn<QString>("work");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("error");
        QTest::newRow("download") << QStringLiteral("download") << QStringLiteral("Plain/Secret/Sub/a.txt")
                                  << QStringLiteral("The file Plain/Secret/Sub/a.txt is not downloaded: no encrypted top-level folder above it is known here.");
        QTest::newRow("deletion") << QStringLiteral("delete") << QStringLiteral("Plain/Secret/Sub/a.txt")
                                  << QStringLiteral("Plain/Secret/Sub/a.txt is not deleted on the server: no encrypted top-level folder above it is known here.");
        QTest::newRow("new folder") << QStringLiteral("mkdir") << QStringLiteral("Plain/Secret/Sub/New")
                                    << QStringLiteral("The folder Plain/Secret/Sub/New is not created: no encrypted top-level folder above it is known here.");
        QTest::newRow("metadata update") << QStringLiteral("update") << QStringLiteral("Plain/Secret/Sub")
                                         << QStringLiteral("The metadata of the folder Plain/Secret/Sub is not updated: no encrypted top-level folder above it is known here.");
    }
    void workBelowAFolderWithoutAKnownEncryptedTopLevelFolderFailsAlone()
    {
        QFETCH(QString, work);
        QFETCH(QString, path);
        QFETCH(QString, error);
        Fixture f;
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("Plain"));
        f.putRecord(QStringLiteral("Plain"), ItemTypeDirectory);
        f.makeTopLevel(QStringLiteral("Plain/Secret"));
        const QString top = QStringLiteral("Plain/Secret");
        const QString sub = f.addItem(top, QStringLiteral("Plain/Secret/Sub"), top, true);
        const QString a = f.addItem(sub, QStringLiteral("Plain/Secret/Sub/a.txt"), top, false);
        auto topRecord = f.record(top);
        topRecord._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted;
        QVERIFY(f.journal->setFileRecord(topRecord));
        const QByteArray subMetadata = f.api.metadata(f.idOf(sub));
        QVERIFY(!subMetadata.isEmpty());
        f.server.clearRequests();

        SyncFileItemPtr item;
        if (work == QLatin1String("download")) {
            item = PropagationTest::item(path, LODIX_INSTRUCTION_NEW, SyncFileItem::Down);
            item->editDetails()._e2eMangledName = a;
            item->_e2eEncryptionStatus = Status::EncryptedMigratedV2_0;
        } else if (work == QLatin1String("delete")) {
            f.putEncryptedRecord(path, ItemTypeFile, a, false);
            item = PropagationTest::item(path, LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up);
            item->editDetails()._e2eMangledName = a;
        } else if (work == QLatin1String("mkdir")) {
            QVERIFY(QDir().mkpath(f.localRoot + path));
            item = PropagationTest::item(path, LODIX_INSTRUCTION_NEW, SyncFileItem::Up, ItemTypeDirectory);
        } else {
            QVERIFY(QDir().mkpath(f.localRoot + path));
            item = PropagationTest::item(path, LODIX_INSTRUCTION_NONE, SyncFileItem::None, ItemTypeDirectory);
            item->_e2eEncryptionStatus = Status::EncryptedMigratedV2_0;
            item->_isFileDropDetected = true;
        }
        QVERIFY(f.run({item}));
        // (A folder's metadata update reports through the folder's item.)
        QCOMPARE(item->_status, SyncFileItem::NormalError);
        QCOMPARE(item->details()._errorString, error);
        QCOMPARE(f.finished.first(), SyncFileItem::NormalError);
        // Nothing was asked of the encryption API, nothing changed on the server.
        const QStringList calls = f.calls();
        QVERIFY2(calls.filter(QRegularExpression(QStringLiteral("^[A-Z]+ (meta-data|lock)$"))).isEmpty(), qPrintable(calls.join(QLatin1Char(','))));
        QCOMPARE(f.api.metadata(f.idOf(sub)), subMetadata);
        QVERIFY(f.model.node(QStringLiteral("alice"), a));
        QCOMPARE(f.model.node(QStringLiteral("alice"), sub)->children.size(), 1);
        QVERIFY(f.journal->e2EeLockedFolders().isEmpty());
    }
};

HALVIK_TEST_MAIN(TestEncryptedRemoteDeletes)
#include "test_encrypted_remote_deletes.moc"
