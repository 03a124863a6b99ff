// Files the server deleted, removed here by whole runs against the in-process development
// server: a save made after discovery, before the removal, is the user's and is kept and
// uploaded again; a file unchanged or already gone goes as before.

#include "testutils/syncfixture.h"

using namespace FRW;
using SyncTest::SyncFixture;

class TestServerDeletions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qputenv("TZ", "UTC"); }

    void fileDeletedOnTheServer_data()
    {
        QTest::addColumn<QString>("afterDiscovery"); // what happens here once the run has looked
        QTest::newRow("untouched: removed") << QString();
        QTest::newRow("saved anew: kept, uploaded again") << QStringLiteral("save");
        QTest::newRow("saved anew, same size: kept, uploaded again") << QStringLiteral("touch");
        QTest::newRow("removed here too") << QStringLiteral("remove");
    }
    void fileDeletedOnTheServer()
    {
        QFETCH(QString, afterDiscovery);
        SyncFixture f;
        const QString doc = QStringLiteral("docs/report.txt");
        f.serverMkdir(QStringLiteral("docs"));
        f.serverPut(doc, "as both sides had it");
        f.serverPut(QStringLiteral("docs/other.txt"), "other");
        QVERIFY(f.sync());
        QVERIFY(f.localExists(doc));

        f.serverRemove(doc);
        const QByteArray saved = afterDiscovery == QLatin1String("touch") ? QByteArray("as both sides had IT") : QByteArray("the user's edit, saved during the run");
        bool propagating = false;
        QObject::connect(f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(), [&](SyncFileItemVector &) {
            if (propagating)
                return;
            propagating = true;
            if (afterDiscovery == QLatin1String("remove"))
                f.localRemove(doc);
            else if (!afterDiscovery.isEmpty())
                f.localWrite(doc, saved);
        });
        const bool firstRunOk = f.sync();
        QVERIFY(propagating);
        const auto item = f.completed(doc);
        QVERIFY(item);

        if (afterDiscovery.isEmpty() || afterDiscovery == QLatin1String("remove")) {
            QVERIFY(firstRunOk);
            QCOMPARE(int(item->_status), int(SyncFileItem::Success));
            QVERIFY(!f.localExists(doc));
            QVERIFY(!f.record(doc).isValid());
            QCOMPARE(f.differences(), QString());
            return;
        }

        // The change stays, at its name, and so does the record the next run compares it with.
        QCOMPARE(int(item->_status), int(SyncFileItem::SoftError));
        QVERIFY2(item->details()._errorString.contains(QStringLiteral("changed since discovery")), qPrintable(item->details()._errorString));
        QCOMPARE(f.localData(doc), saved);
        QVERIFY(f.record(doc).isValid());
        QVERIFY(!f.serverExists(doc));
        QCOMPARE(f.localData(QStringLiteral("docs/other.txt")), QByteArray("other"));
        Q_UNUSED(firstRunOk) // a soft error ends the run either way

        QVERIFY(f.sync());
        QCOMPARE(f.serverData(doc), saved);
        QCOMPARE(f.localData(doc), saved);
        QCOMPARE(f.differences(), QString());
    }
};

QTEST_GUILESS_MAIN(TestServerDeletions)
#include "test_server_deletions.moc"
