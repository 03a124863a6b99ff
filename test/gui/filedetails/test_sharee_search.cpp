// The recipient search: one request once typing pauses, the sharees the item
// is already shared with left out by type and id, the global search row, and
// only the answer to the search as it stands now shown.
#include "filedetailsfixture.h"

#include "gui/filedetails/shareemodel.h"
#include "testutils/testmain.h"

using namespace FRW;
using namespace FileDetailsTest;

class TestShareeSearch : public QObject
{
    Q_OBJECT

    std::unique_ptr<Fixture> f;

    static QStringList rows(const ShareeModel &model)
    {
        QStringList out;
        for (int row = 0; row < model.rowCount(); ++row) {
            const QModelIndex index = model.index(row);
            out.append(model.data(index, Qt::DisplayRole).toString() + QLatin1Char(':') + model.data(index, ShareeModel::TypeRole).toString());
        }
        return out;
    }

    QList<DevServer::RecordedRequest> searches() const
    {
        QList<DevServer::RecordedRequest> out;
        for (const auto &r : f->shareRequests()) {
            if (r.path == shareesPath) {
                out.append(r);
            }
        }
        return out;
    }

    // Types the text and waits for the rows of its answer.
    void search(ShareeModel &model, const QString &text)
    {
        QSignalSpy ready(&model, &ShareeModel::shareesReady);
        model.setSearchString(text);
        QVERIFY(QTest::qWaitFor([&] { return ready.size() >= 2; }, 20000));
    }

private slots:
    void init()
    {
        f = std::make_unique<Fixture>();
        f->shares().addSharee(QStringLiteral("users"), QStringLiteral("Ann Lee"), QStringLiteral("ann"), 0, QStringLiteral("ann@example.org"));
        f->shares().addSharee(QStringLiteral("users"), QStringLiteral("Annabel"), QStringLiteral("annabel"), 0);
        f->shares().addSharee(QStringLiteral("groups"), QStringLiteral("ann"), QStringLiteral("ann"), 1);
        f->shares().addSharee(QStringLiteral("lookup"), QStringLiteral("Zed Far"), QStringLiteral("zed@far.example"), 6);
    }

    void cleanup() { f.reset(); }

    // "a", "an", "ann" typed in a burst: one GET, for "ann", after the pause.
    void burstOfKeysSendsOneSearch()
    {
        ShareeModel model;
        model.setAccountState(f->state.data());
        QElapsedTimer sinceLastKey;
        for (const char *text : {"a", "an", "ann"}) {
            model.setSearchString(QLatin1String(text));
            sinceLastKey.start();
        }
        QTRY_COMPARE_WITH_TIMEOUT(searches().size(), 1, 20000);
        QVERIFY(sinceLastKey.elapsed() >= ShareeModel::searchDelayMs);
        QCOMPARE(Fixture::fields(searches().first()),
            (QMap<QString, QString>{{QStringLiteral("search"), QStringLiteral("ann")}, {QStringLiteral("itemType"), QStringLiteral("file")},
                {QStringLiteral("page"), QStringLiteral("1")}, {QStringLiteral("perPage"), QStringLiteral("50")},
                {QStringLiteral("lookup"), QStringLiteral("false")}}));
        // The non-exact matches of every category first, then the exact ones, then the global search row.
        QTRY_COMPARE(rows(model), (QStringList{QStringLiteral("Annabel:0"), QStringLiteral("Ann Lee (ann@example.org):0"),
                                      QStringLiteral("ann (group):1"), QStringLiteral("Search globally:999")}));
        const QModelIndex first = model.index(1);
        QCOMPARE(model.data(first, ShareeModel::AutoCompleterStringMatchRole).toString(), QStringLiteral("Ann Lee (ann@example.org) (ann)"));
        QVERIFY(model.data(first, ShareeModel::IconRole).toString().isEmpty());
        QVERIFY(model.data(model.index(3), ShareeModel::IconRole).toString().endsWith(QLatin1String("magnifying-glass.svg/black")));

        // Clearing the field sends nothing.
        model.setSearchString(QString());
        QTest::qWait(ShareeModel::searchDelayMs * 2);
        QCOMPARE(searches().size(), 1);
    }

    // Already shared with: the same type and id is left out, the same id of another type stays.
    void blocklistByTypeAndId()
    {
        ShareeModel model;
        model.setAccountState(f->state.data());
        model.setShareeBlocklist({QVariant::fromValue(ShareePtr::create(QStringLiteral("ann"), QStringLiteral("Ann"), Sharee::User))});
        search(model, QStringLiteral("ann"));
        QCOMPARE(rows(model), (QStringList{QStringLiteral("Annabel:0"), QStringLiteral("ann (group):1"), QStringLiteral("Search globally:999")}));

        // A new blocklist removes shown rows one by one and says so once.
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy ready(&model, &ShareeModel::shareesReady);
        model.setShareeBlocklist({QVariant::fromValue(ShareePtr::create(QStringLiteral("ann"), QString(), Sharee::Group)),
            QVariant::fromValue(ShareePtr::create(QStringLiteral("annabel"), QString(), Sharee::User))});
        QCOMPARE(removed.size(), 2);
        QCOMPARE(ready.size(), 1);
        QCOMPARE(rows(model), QStringList{QStringLiteral("Search globally:999")});
    }

    // No local match: only "Search globally"; choosing it asks the lookup
    // server at once and heads its results; a global search that finds
    // nothing says so; the next search is local again.
    void searchGlobally()
    {
        ShareeModel model;
        model.setAccountState(f->state.data());
        search(model, QStringLiteral("zed"));
        QCOMPARE(rows(model), QStringList{QStringLiteral("Search globally:999")});

        QSignalSpy ready(&model, &ShareeModel::shareesReady);
        model.searchGlobally();
        QVERIFY(QTest::qWaitFor([&] { return ready.size() >= 2; }, 20000));
        QCOMPARE(Fixture::fields(searches().last()).value(QStringLiteral("lookup")), QStringLiteral("true"));
        QCOMPARE(rows(model), (QStringList{QStringLiteral("Zed Far (remote):6"), QStringLiteral("Global search results:1000")}));
        QCOMPARE(model.lookupMode(), ShareeModel::LocalSearch);

        search(model, QStringLiteral("nobody"));
        ready.clear();
        model.searchGlobally();
        QVERIFY(QTest::qWaitFor([&] { return ready.size() >= 2; }, 20000));
        QCOMPARE(rows(model), QStringList{QStringLiteral("No results found:1000")});
    }

    // A slower answer to an earlier text never replaces the rows of the current one.
    void staleAnswerIsDropped()
    {
        ShareeModel model;
        model.setAccountState(f->state.data());
        f->server.server.addFault(DevServer::Fault::heldBack("GET", shareesPath));

        model.setSearchString(QStringLiteral("ann"));
        QTRY_COMPARE_WITH_TIMEOUT(f->server.server.heldReplyCount(), 1, 20000);
        QVERIFY(model.fetchOngoing());
        search(model, QStringLiteral("annabel"));
        QCOMPARE(rows(model), (QStringList{QStringLiteral("Annabel:0"), QStringLiteral("Search globally:999")}));

        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        f->server.server.releaseHeld();
        QTRY_VERIFY(!model.fetchOngoing());
        QTest::qWait(100);
        QCOMPARE(reset.size(), 0);
        QCOMPARE(rows(model), (QStringList{QStringLiteral("Annabel:0"), QStringLiteral("Search globally:999")}));
    }

    // Without an account there are no rows and no request.
    void noAccountNoRows()
    {
        ShareeModel model;
        model.setSearchString(QStringLiteral("ann"));
        QTest::qWait(ShareeModel::searchDelayMs * 2);
        QVERIFY(searches().isEmpty());
        QCOMPARE(model.rowCount(), 0);
    }
};

HALVIK_TEST_MAIN(TestShareeSearch)
#include "test_sharee_search.moc"
