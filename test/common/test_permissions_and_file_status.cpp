// Remote permission letters and their journal form; shell status words.
#include "common/remotepermissions.h"
#include "common/syncfilestatus.h"
#include "testutils/testmain.h"

#include <QtCore/QVariantMap>
#include <QtTest/QTest>

using namespace FRW;
using Algorithm = RemotePermissions::MountedPermissionAlgorithm;

// Pins down how permission letters from a server become a RemotePermissions set, how that set is
// written to and read from the journal, and which words a SyncFileStatus gives to the shell. The
// permission tests mostly compare journal bytes, because that form has one fixed letter order and
// tells an unknown set (no bytes) from a known set without rights (one space). Table-driven tests
// take their rows from the method of the same name ending in _data. The tests share no state, so
// their order does not matter.
class TestPermissionsAndFileStatus : public QObject
{
    Q_OBJECT

private slots:
    void nullAndEmptySets()
    {
        RemotePermissions none;
        QVERIFY(none.isNull());
        QVERIFY(none.toDbValue().isEmpty());
        QVERIFY(none.toString().isEmpty());
        QVERIFY(!none.hasPermissionsForReadWrite());

        // A server that sends no letters has said nothing: unknown, not "no rights".
        QVERIFY(RemotePermissions::fromServerString(QString(), Algorithm::KeepAsSent, QMap<QString, QString>()).isNull());
        QVERIFY(RemotePermissions::fromServerString(QString(), Algorithm::ByMountRootProperty, QVariantMap()).isNull());
        // One space is the journal form of a known set with no letters. It has to stay apart from
        // empty bytes, which read back as null, or "no rights" would turn into "unknown" on a trip
        // through the journal.
        const auto empty = RemotePermissions::fromDbValue(" ");
        QVERIFY(!empty.isNull());
        QVERIFY(!empty.hasPermissionsForReadWrite());
        QCOMPARE(empty.toDbValue(), QByteArray(" "));
        QVERIFY(RemotePermissions::fromDbValue(QByteArray()).isNull());
        // Duplicates collapse and the input order is lost.
        QCOMPARE(RemotePermissions::fromDbValue("WWD"), RemotePermissions::fromDbValue("DW"));
        // Bytes and characters that are no letter add nothing, also those beyond
        // ASCII whose low byte is one ("\u0152" ends in the byte of "R").
        QCOMPARE(RemotePermissions::fromDbValue("\xc3\x97W\xffx?D\x80"), RemotePermissions::fromDbValue("DW"));
        // U+0147 likewise ends in 0x47, the byte of "G", so cutting characters down to eight bits
        // would add both R and G here.
        QCOMPARE(RemotePermissions::fromServerString(QStringLiteral("\u00d7W\u0152D\u0147"), Algorithm::KeepAsSent, QMap<QString, QString>()),
                 RemotePermissions::fromDbValue("DW"));

        RemotePermissions p;
        p.setPermission(RemotePermissions::Write);
        QCOMPARE(p.toDbValue(), QByteArray("W"));
        // Taking away the last letter leaves a known but empty set; it does not go back to null.
        p.unsetPermission(RemotePermissions::Write);
        QVERIFY(!p.isNull());
        QCOMPARE(p.toDbValue(), QByteArray(" "));
    }

    // Columns are fetched by name and type in serverLetters(), so both methods have to change
    // together. The journal column follows the fixed order of toDbValue(), not the order sent:
    // "RGDNVCKWM" comes out starting with "GWD".
    void serverLetters_data()
    {
        QTest::addColumn<QString>("letters");
        QTest::addColumn<int>("algorithm");
        QTest::addColumn<QVariantMap>("properties");
        QTest::addColumn<QByteArray>("journal");
        const int byRoot = int(Algorithm::ByMountRootProperty);
        const int keep = int(Algorithm::KeepAsSent);
        auto share = [](const QString &json) { return QVariantMap {{"share-attributes", json}}; };
        // The placeholder takes raw JSON, so false becomes a boolean, while "true" passed with its
        // own quotes becomes a string.
        const QString download = R"([{"scope":"permissions","key":"download","value":%1}])";
        // Without an is-mount-root property the item counts as lying inside a mount, so the M sent
        // is stored as m.
        QTest::newRow("inside a mount") << "RGDNVCKWM" << byRoot << QVariantMap() << QByteArray("GWDNVCKRm");
        QTest::newRow("mount root") << "RGDNVCKWM" << byRoot << QVariantMap {{"is-mount-root", "true"}} << QByteArray("GWDNVCKRM");
        // The text of the property decides, not its presence.
        QTest::newRow("root text false") << "RGDNVCKWM" << byRoot << QVariantMap {{"is-mount-root", "false"}} << QByteArray("GWDNVCKRm");
        QTest::newRow("kept as sent") << "RGDNVCKWM" << keep << QVariantMap() << QByteArray("GWDNVCKRM");
        // The lower-case m only ever replaces an M that was sent.
        QTest::newRow("no M, nothing added") << "GW" << byRoot << QVariantMap {{"is-mount-root", "false"}} << QByteArray("GW");
        QTest::newRow("download false") << "GW" << keep << share(download.arg("false")) << QByteArray("W");
        QTest::newRow("download true") << "GW" << keep << share(download.arg("true")) << QByteArray("GW");
        // A string is not the boolean true, so G is dropped just as for false.
        QTest::newRow("download as text") << "GW" << keep << share(download.arg("\"true\"")) << QByteArray("W");
        // An entry without a value does not forbid the download, so G stays.
        QTest::newRow("no value") << "GW" << keep << share(R"([{"scope":"permissions","key":"download"}])") << QByteArray("GW");
        QTest::newRow("first match decides")
            << "GW" << keep
            << share(R"([{"scope":"permissions","key":"download","value":true},{"scope":"permissions","key":"download","value":false}])")
            << QByteArray("GW");
        QTest::newRow("not json") << "GW" << keep << share("{{nope") << QByteArray("GW");
        // Case matters: w is no letter and is skipped, while m is one of its own and is kept.
        QTest::newRow("lower-case letters") << "Gwm" << keep << QVariantMap() << QByteArray("Gm");
    }
    // Feeds the same input to both overloads and then reads the expected journal bytes back, so
    // the three ways to build the set have to agree.
    void serverLetters()
    {
        QFETCH(QString, letters);
        QFETCH(int, algorithm);
        QFETCH(QVariantMap, properties);
        QFETCH(QByteArray, journal);
        const auto fromVariants = RemotePermissions::fromServerString(letters, Algorithm(algorithm), properties);
        QCOMPARE(fromVariants.toDbValue(), journal);
        QMap<QString, QString> texts;
        // The rows hold text values, so toString() loses nothing and both overloads see equal
        // properties.
        for (auto it = properties.cbegin(); it != properties.cend(); ++it)
            texts.insert(it.key(), it.value().toString());
        const auto fromTexts = RemotePermissions::fromServerString(letters, Algorithm(algorithm), texts);
        QCOMPARE(fromTexts, fromVariants);
        QCOMPARE(RemotePermissions::fromDbValue(journal), fromVariants);
    }

    void readWrite()
    {
        auto from = [](const char *s) { return RemotePermissions::fromDbValue(s); };
        QVERIFY(!from("G").hasPermissionsForReadWrite());
        QVERIFY(!from("RSMm").hasPermissionsForReadWrite());
        // Each of these letters is enough on its own.
        for (const char *letter : {"W", "D", "N", "V", "C", "K"})
            QVERIFY2(from(letter).hasPermissionsForReadWrite(), letter);
        QVERIFY(from("m").hasPermission(RemotePermissions::InsideMount));
    }

    void statusWords_data()
    {
        QTest::addColumn<int>("tag");
        QTest::addColumn<QString>("plain");
        QTest::addColumn<QString>("shared");
        // The None status gets no share suffix, even when the shared flag is set.
        QTest::newRow("none") << int(SyncFileStatus::None) << "NOP" << "NOP";
        QTest::newRow("sync") << int(SyncFileStatus::Sync) << "SYNC" << "SYNC+SWM";
        QTest::newRow("warning") << int(SyncFileStatus::Warning) << "IGNORE" << "IGNORE+SWM";
        QTest::newRow("up to date") << int(SyncFileStatus::UpToDate) << "OK" << "OK+SWM";
        QTest::newRow("error") << int(SyncFileStatus::Error) << "ERROR" << "ERROR+SWM";
        QTest::newRow("excluded") << int(SyncFileStatus::Excluded) << "IGNORE" << "IGNORE+SWM";
        // A tag outside the enumeration gives no word, yet the suffix is still appended.
        QTest::newRow("out of range") << 17 << "" << "+SWM";
    }
    void statusWords()
    {
        QFETCH(int, tag);
        QFETCH(QString, plain);
        QFETCH(QString, shared);
        SyncFileStatus status(static_cast<SyncFileStatus::SyncFileStatusTag>(tag));
        QCOMPARE(status.toSocketAPIString(), plain);
        status.setShared(true);
        QCOMPARE(status.toSocketAPIString(), shared);
    }

    void statusValues()
    {
        SyncFileStatus status;
        QCOMPARE(status.tag(), SyncFileStatus::None);
        QVERIFY(!status.shared());
        status.setShared(true);
        // Setting the tag must leave the shared flag alone.
        status.set(SyncFileStatus::Error);
        QVERIFY(status.shared());
        SyncFileStatus other(SyncFileStatus::Error);
        // Equality covers the flag as well as the tag: both are Error here, but one is shared.
        QVERIFY(status != other);
        other.setShared(true);
        QVERIFY(status == other);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestPermissionsAndFileStatus)
#include "test_permissions_and_file_status.moc"
