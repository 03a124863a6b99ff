// Sharing an end-to-end encrypted folder: the recipient is first added to the
// folder's metadata through the server's end-to-end API (the recipient's
// certificate, the folder lock, the new metadata, the unlock), and only then is
// the share created; the sync folder is the one holding the shared path.
#include "testutils/e2epropagationfixture.h"
#include "testutils/testmain.h"

#include "gui/filedetails/sharemanager.h"
#include "folderlist.h"
#include "gui/filedetails/syncfolderlookup.h"

#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;
using namespace E2ePropagationTest;

using Lookup = FileDetailsTest::FolderList;

class TestEncryptedFolderShare : public QObject
{
    Q_OBJECT

private slots:
    void recipientJoinsTheMetadataBeforeTheShare()
    {
        Fixture f;
        f.makeTopLevel(QStringLiteral("enc"));
        f.api.setCertificate(QStringLiteral("bob"), E2eFixtures::read(QStringLiteral("bob.crt")));
        Lookup lookup;
        SyncFolderRef folder;
        folder.cleanPath = QStringLiteral("/nonexistent/sync");
        folder.remotePath = QStringLiteral("/");
        folder.journal = f.journal.get();
        folder.account = f.account;
        SyncFolderRef unrelated = folder;
        unrelated.remotePath = QStringLiteral("/Other");
        // The folder of another path comes last: it may not be picked.
        lookup.list = {folder, unrelated};

        ShareManager manager(f.account);
        QSignalSpy created(&manager, &ShareManager::shareCreated);
        QSignalSpy errors(&manager, &ShareManager::serverError);
        f.server.clearRequests();
        manager.createE2eeShareJob(QStringLiteral("/enc"), ShareePtr::create(QStringLiteral("bob"), QStringLiteral("Bob"), Sharee::User),
            Share::SharePermissionDefault);
        QVERIFY(Fixture::waitUntil([&] { return !created.isEmpty() || !errors.isEmpty(); }));
        QVERIFY2(errors.isEmpty(), qPrintable(errors.value(0).value(0).toString() + QLatin1Char(' ') + errors.value(0).value(1).toString()));

        QStringList calls;
        for (const auto &r : f.server.requests()) {
            if (r.path.contains(QLatin1String("/end_to_end_encryption/")) || r.path.contains(QLatin1String("/files_sharing/"))) {
                calls.append(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path.section(QLatin1Char('/'), 7, 7));
            }
        }
        const auto position = [&](const QString &call) { return calls.indexOf(call); };
        QVERIFY2(position(QStringLiteral("POST lock")) >= 0, qPrintable(calls.join(QStringLiteral(", "))));
        QVERIFY(position(QStringLiteral("PUT meta-data")) > position(QStringLiteral("POST lock")));
        QVERIFY(position(QStringLiteral("DELETE lock")) > position(QStringLiteral("PUT meta-data")));
        QCOMPARE(calls.mid(calls.size() - 2), (QStringList{QStringLiteral("GET shares"), QStringLiteral("POST shares")}));
        QVERIFY(f.readMetadata(QStringLiteral("enc"))->folderUsers().contains(QStringLiteral("bob")));
        QCOMPARE(created.first().first().value<SharePtr>()->shareWith()->shareWith(), QStringLiteral("bob"));
    }
};

HALVIK_TEST_MAIN(TestEncryptedFolderShare)
#include "test_encrypted_folder_share.moc"
