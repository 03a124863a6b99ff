// Loading the share list of one synced item against the development server:
// one PROPFIND of the item and the two share lists on the wire, the special
// rows (placeholder link first, internal link last, from the server's private
// link or the file id), the line about who shared the item with the user,
// recipients with the same name told apart by their ids, no share request
// while the item may not be shared, and a PROPFIND answer of an item shown
// earlier never reaching the next one.
#include "filedetailsfixture.h"

#include "common/plugin.h"
#include "common/vfs.h"
#include "gui/filedetails/filedetailsqml.h"
#include "gui/filedetails/sharemodel.h"
#include "gui/filedetails/sortedsharemodel.h"
#include "libsync/network/davnamespaces.h"
#include "testutils/testmain.h"

using namespace FRW;
using namespace FileDetailsTest;

namespace {
QStringList displayTexts(const QAbstractItemModel &model)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row) {
        out.append(model.index(row, 0).data().toString());
    }
    return out;
}

QList<int> shareTypes(const QAbstractItemModel &model)
{
    QList<int> out;
    for (int row = 0; row < model.rowCount(); ++row) {
        out.append(model.index(row, 0).data(ShareModel::ShareTypeRole).toInt());
    }
    return out;
}
}

class TestShareModelLoading : public QObject
{
    Q_OBJECT

    std::unique_ptr<Fixture> f;
    std::unique_ptr<Folders> folders;
    Folders::Entry *docs = nullptr;

    QString localPath(const QString &name) const { return docs->ref.cleanPath + QLatin1Char('/') + name; }

    // A model for a local path, waited for until its first share list or error.
    std::unique_ptr<ShareModel> load(const QString &name)
    {
        auto model = std::make_unique<ShareModel>();
        model->setAccountState(f->state.data());
        model->setLocalPath(localPath(name));
        return model;
    }

    static bool settled(const ShareModel &model)
    {
        return QTest::qWaitFor([&] { return !model.fetchOngoing() && model.hasInitialShareFetchCompleted(); }, 20000);
    }

    QList<DevServer::RecordedRequest> propfinds() const { return f->server.server.requests("PROPFIND"); }

private slots:
    void initTestCase() { registerFileDetailsQmlTypes(); }

    void init()
    {
        f = std::make_unique<Fixture>();
        f->account->setCapabilities(sharingCapabilities());
        folders = std::make_unique<Folders>();
        docs = &folders->add(QStringLiteral("docs"), QStringLiteral("/Docs"), f->state.data());
        f->server.model.mkdir(QStringLiteral("alice"), QStringLiteral("Docs"));
        for (const char *name : {"a.txt", "b.txt"}) {
            f->server.model.putFile(QStringLiteral("alice"), QStringLiteral("Docs/") + QLatin1String(name), "text", 0);
        }
        f->server.server.clearRequests();
    }

    void cleanup()
    {
        folders.reset();
        f.reset();
    }

    // The item and its suffix placeholder load the same server path: one
    // depth-0 PROPFIND, the item's shares with reshares, and what others
    // shared with the user there. The placeholder link comes first, the
    // internal link (the server's private link) last.
    void loadsTheItemAndItsSpecialRows_data()
    {
        QTest::addColumn<bool>("placeholder");
        QTest::newRow("file") << false;
        QTest::newRow("suffix placeholder") << true;
    }
    void loadsTheItemAndItsSpecialRows()
    {
        QFETCH(bool, placeholder);
        std::unique_ptr<Vfs> suffixVfs;
        QString name = QStringLiteral("a.txt");
        if (placeholder) {
            QCoreApplication::addLibraryPath(qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin"));
            suffixVfs = createVfsFromPlugin(Vfs::WithSuffix);
            QVERIFY(suffixVfs);
            docs->ref.vfs = suffixVfs.get();
            name += suffixVfs->fileSuffix();
            addRecord(*docs, name, "00000017", ItemTypeVirtualFile);
        } else {
            addRecord(*docs, name, "00000017");
        }
        DevServer::ShareRecord bob;
        bob.owner = QStringLiteral("alice");
        bob.path = QStringLiteral("Docs/a.txt");
        bob.shareWith = QStringLiteral("bob");
        bob.shareWithDisplayName = QStringLiteral("Bob B.");
        f->shares().addShare(bob);

        auto model = load(name);
        QVERIFY(settled(*model));
        QCOMPARE(model->sharePath(), QStringLiteral("/Docs/a.txt"));

        const auto found = propfinds();
        QCOMPARE(found.size(), 1);
        QVERIFY2(found.first().path.endsWith(QLatin1String("/alice/Docs/a.txt")), qPrintable(found.first().path));
        QCOMPARE(found.first().header("Depth"), QByteArray("0"));
        for (const char *property : {"share-permissions", "fileid", "privatelink", "owner-id", "owner-display-name"}) {
            QVERIFY2(found.first().body.contains(property), property);
        }
        QVERIFY(found.first().body.contains(DavNamespaces::ferrow));

        QTRY_COMPARE(f->shareRequests().size(), 2);
        QList<QMap<QString, QString>> gets;
        for (const auto &r : f->shareRequests()) {
            QCOMPARE(r.method, QByteArray("GET"));
            QCOMPARE(r.path, sharesPath);
            gets.append(Fixture::fields(r));
        }
        const QMap<QString, QString> shares{{QStringLiteral("path"), QStringLiteral("/Docs/a.txt")}, {QStringLiteral("reshares"), QStringLiteral("true")}};
        const QMap<QString, QString> withMe{{QStringLiteral("path"), QStringLiteral("/Docs/a.txt")}, {QStringLiteral("shared_with_me"), QStringLiteral("true")}};
        QVERIFY(gets.contains(shares));
        QVERIFY(gets.contains(withMe));

        SortedShareModel sorted;
        sorted.setSourceModel(model.get());
        QTRY_COMPARE(shareTypes(sorted), (QList<int>{Share::TypePlaceholderLink, Share::TypeUser, Share::TypeInternalLink}));
        QCOMPARE(displayTexts(sorted), (QStringList{QStringLiteral("Link share"), QStringLiteral("Bob B."), QStringLiteral("Internal link")}));
        const qint64 fileId = f->server.model.node(QStringLiteral("alice"), QStringLiteral("Docs/a.txt"))->fileId;
        QCOMPARE(sorted.index(2, 0).data(ShareModel::LinkRole).toString(),
            f->server.url().toString() + QStringLiteral("/index.php/f/") + QString::number(fileId));
        QVERIFY(model->canShare());
        QVERIFY(!model->displayShareOwner());
    }

    // Without a private link in the answer the internal link is built from the file id.
    void internalLinkFallsBackToTheFileId()
    {
        addRecord(*docs, QStringLiteral("a.txt"), "00000017");
        f->shares().setPrivateLink(QStringLiteral("alice"), QStringLiteral("Docs/a.txt"), QString());
        auto model = load(QStringLiteral("a.txt"));
        QVERIFY(settled(*model));
        const qint64 fileId = f->server.model.node(QStringLiteral("alice"), QStringLiteral("Docs/a.txt"))->fileId;
        QTRY_VERIFY(shareTypes(*model).contains(Share::TypeInternalLink));
        const QModelIndex internal = model->index(int(shareTypes(*model).indexOf(Share::TypeInternalLink)));
        QCOMPARE(internal.data(ShareModel::LinkRole).toString(),
            f->account->url().toString() + QStringLiteral("/index.php/f/") + QString::number(fileId));
    }

    void remainingTime_data()
    {
        QTest::addColumn<int>("days");
        QTest::addColumn<bool>("dated");
        QTest::addColumn<QString>("text");
        QTest::newRow("five days") << 5 << true << QStringLiteral("5 days");
        QTest::newRow("tomorrow") << 1 << true << QStringLiteral("1 day");
        QTest::newRow("today") << 0 << true << QStringLiteral("Today");
        QTest::newRow("yesterday") << -1 << true << QStringLiteral("Today");
        QTest::newRow("no date") << 0 << false << QStringLiteral("Today");
    }
    void remainingTime()
    {
        QFETCH(int, days);
        QFETCH(bool, dated);
        QFETCH(QString, text);
        const QDate today(2024, 2, 28);
        QCOMPARE(ShareModel::remainingTimeString(today, dated ? today.addDays(days) : QDate()), text);
    }

    // A file bob shared with alice that expires in five days: the owner line.
    void ownerLineOfAnItemSharedWithTheUser()
    {
        f->server.model.putFile(QStringLiteral("alice"), QStringLiteral("Docs/c.txt"), "text", 0);
        DevServer::ShareRecord received;
        received.owner = QStringLiteral("bob");
        received.path = QStringLiteral("c.txt");
        received.shareWith = QStringLiteral("alice");
        received.expiration = QDate::currentDate().addDays(5).toString(QStringLiteral("yyyy-MM-dd 00:00:00"));
        f->shares().addShare(received);
        // The user's folder is the server root here, so the received item sits at its place.
        auto &root = folders->add(QStringLiteral("root"), QStringLiteral("/"), f->state.data());
        QFile file(root.ref.cleanPath + QStringLiteral("/c.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        f->server.model.putFile(QStringLiteral("alice"), QStringLiteral("c.txt"), "text", 0);

        ShareModel model;
        model.setAccountState(f->state.data());
        model.setLocalPath(root.ref.cleanPath + QStringLiteral("/c.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(model.displayShareOwner(), 20000);
        QCOMPARE(model.shareOwnerDisplayName(), QStringLiteral("bob"));
        QVERIFY(model.shareOwnerAvatar().startsWith(QLatin1String("image://avatars/user-id=bob/local-account:")));
        QVERIFY(model.sharedWithMeExpires());
        QCOMPARE(model.sharedWithMeRemainingTimeString(), QStringLiteral("5 days"));
    }

    // Ann, Ann and Bob: the Anns show their ids, Bob does not; once one Ann
    // share is gone, the other shows the name alone again.
    void sameNamesShowTheIds()
    {
        addRecord(*docs, QStringLiteral("a.txt"), "00000017");
        for (const auto &[id, name] : {std::pair{"ann1", "Ann"}, std::pair{"ann2", "Ann"}, std::pair{"bob", "Bob"}}) {
            DevServer::ShareRecord share;
            share.owner = QStringLiteral("alice");
            share.path = QStringLiteral("Docs/a.txt");
            share.shareWith = QLatin1String(id);
            share.shareWithDisplayName = QLatin1String(name);
            f->shares().addShare(share);
        }
        auto model = load(QStringLiteral("a.txt"));
        QVERIFY(settled(*model));
        SortedShareModel sorted;
        sorted.setSourceModel(model.get());
        const QStringList expected{QStringLiteral("Link share"), QStringLiteral("Ann (ann1)"), QStringLiteral("Ann (ann2)"), QStringLiteral("Bob"),
            QStringLiteral("Internal link")};
        QTRY_COMPARE(displayTexts(sorted), expected);

        QSignalSpy changed(model.get(), &ShareModel::sharesChanged);
        model->deleteShare(sorted.index(1, 0).data(ShareModel::ShareRole).value<SharePtr>());
        QTRY_COMPARE(displayTexts(sorted),
            (QStringList{QStringLiteral("Link share"), QStringLiteral("Ann"), QStringLiteral("Bob"), QStringLiteral("Internal link")}));
        QCOMPARE(f->shareCalls().last(), QStringLiteral("DELETE /1"));
    }

    // A journal without the reshare right: nothing is asked of the sharing
    // API until the PROPFIND grants the share bit, and then it is.
    void noShareRequestsWithoutTheShareBit_data()
    {
        QTest::addColumn<int>("propfindPermissions");
        QTest::addColumn<bool>("requests");
        QTest::newRow("read only") << 1 << false;
        QTest::newRow("share bit granted") << 31 << true;
    }
    void noShareRequestsWithoutTheShareBit()
    {
        QFETCH(int, propfindPermissions);
        QFETCH(bool, requests);
        FRW::SyncJournalFileRecord record;
        record._path = "a.txt";
        record._fileId = "00000017";
        record._type = ItemTypeFile;
        record._etag = "etag";
        record._remotePerm = RemotePermissions::fromDbValue("WDNV");
        QVERIFY(docs->journal->setFileRecord(record));
        // Even a server whose default would allow sharing.
        QVariantMap caps = sharingCapabilities();
        auto sharing = caps.value(QStringLiteral("files_sharing")).toMap();
        sharing.insert(QStringLiteral("default_permissions"), 31);
        caps.insert(QStringLiteral("files_sharing"), sharing);
        f->account->setCapabilities(caps);
        f->shares().setSharePermissions(QStringLiteral("alice"), QStringLiteral("Docs/a.txt"), propfindPermissions);

        auto model = load(QStringLiteral("a.txt"));
        QVERIFY(!model->canShare());
        QTRY_VERIFY_WITH_TIMEOUT(!model->fetchOngoing(), 20000);
        QCOMPARE(model->canShare(), requests);
        if (requests) {
            QVERIFY(f->waitForRequests(2));
        } else {
            // The PROPFIND answer was the last thing to come: nothing follows it.
            QCoreApplication::processEvents();
            QCOMPARE(f->shareCalls(), QStringList());
        }
    }

    // The PROPFIND of a.txt answers after the view moved on to b.txt: its
    // link and permissions are dropped, b.txt keeps its own.
    void earlierPropfindAnswerIsDropped()
    {
        addRecord(*docs, QStringLiteral("a.txt"), "00000017");
        addRecord(*docs, QStringLiteral("b.txt"), "00000018");
        f->server.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/Docs/a.txt")));
        f->shares().setPrivateLink(QStringLiteral("alice"), QStringLiteral("Docs/a.txt"), QStringLiteral("https://a.example/f/1"));
        f->shares().setPrivateLink(QStringLiteral("alice"), QStringLiteral("Docs/b.txt"), QStringLiteral("https://b.example/f/2"));

        auto model = load(QStringLiteral("a.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(f->server.server.heldReplyCount(), 1, 20000);
        model->setLocalPath(localPath(QStringLiteral("b.txt")));
        QVERIFY(settled(*model));
        QTRY_VERIFY(shareTypes(*model).contains(Share::TypeInternalLink));
        QSignalSpy rows(model.get(), &QAbstractItemModel::rowsInserted);
        f->server.server.releaseHeld();
        QTRY_COMPARE(f->server.server.heldReplyCount(), 0);
        QTRY_COMPARE(propfinds().last().status, 207);
        QCoreApplication::processEvents();
        QCOMPARE(rows.size(), 0);
        QCOMPARE(shareTypes(*model).count(Share::TypeInternalLink), 1);
        const QModelIndex internal = model->index(int(shareTypes(*model).indexOf(Share::TypeInternalLink)));
        QCOMPARE(internal.data(ShareModel::LinkRole).toString(), QStringLiteral("https://b.example/f/2"));
    }

    // A path outside every sync folder, or no account: no rows and no request.
    void nothingToLoad()
    {
        ShareModel model;
        model.setAccountState(f->state.data());
        QCOMPARE(model.rowCount(), 0);
        model.setLocalPath(QStringLiteral("/nowhere/a.txt"));
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(!model.fetchOngoing());
        QCOMPARE(f->server.server.requests().size(), 0);
    }
};

HALVIK_TEST_MAIN(TestShareModelLoading)
#include "test_share_model_loading.moc"
