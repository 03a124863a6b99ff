// The managed event queue on a real SQLite file (scrubbing, duplicate usage
// events, limits, batches, sequence counters), the usage telemetry buckets,
// and the device key and sealed boxes of the managed-client crypto.

#include "libsync/managed/managedclientcrypto.h"
#include "libsync/managed/managedclienteventqueue.h"
#include "libsync/managed/managedusagetelemetry.h"
#include "libsync/config/theme.h"

#include "common/journal/journaltestutils.h"
#include "testutils/testmain.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QStorageInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QJsonObject>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

#include <qt6keychain/keychain.h>
#include <sodium.h>

using namespace FRW;

namespace {

// Counts straight in the file and not through the queue, so a check sees what was stored. The
// condition is pasted into the SQL as it stands, so callers quote their own values. A missing or
// non-numeric answer gives -1, which cannot be mistaken for the 0 of an empty table.
int rowCount(const QString &path, const QString &where = QString())
{
    const QStringList rows = JournalTest::querySql(path, "SELECT COUNT(*) FROM events" + (where.isEmpty() ? QByteArray() : " WHERE " + where.toUtf8()));
    bool ok = false;
    const int n = rows.value(0).toInt(&ok);
    return ok ? n : -1;
}

// Succeeds once the job has finished, whatever its error, because a missing entry serves a test
// that wants to start without a key just as well as a deleted one.
bool keychainDelete()
{
    auto *job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
    job->setKey(QString::fromLatin1(ManagedClientCrypto::keychainKey));
    QSignalSpy done(job, &QKeychain::Job::finished);
    job->start();
    return done.wait(10000);
}

// Stricter than keychainDelete(): the job must also end without error, since the caller goes on to
// test how the planted value is treated.
bool keychainWrite(const QString &text)
{
    auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    job->setKey(QString::fromLatin1(ManagedClientCrypto::keychainKey));
    job->setTextData(text);
    QSignalSpy done(job, &QKeychain::Job::finished);
    job->start();
    return done.wait(10000) && job->error() == QKeychain::NoError;
}

// The outcome of the wait is not returned. Callers check the text or its size, so a read that
// brought nothing shows up there.
QString keychainRead()
{
    auto *job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    job->setKey(QString::fromLatin1(ManagedClientCrypto::keychainKey));
    QSignalSpy done(job, &QKeychain::Job::finished);
    job->start();
    done.wait(10000);
    return job->textData();
}

}

// Qt Test runs the private slots in the order they are declared. The slots that use a database
// each open a file of their own in the shared temporary directory, so rows and counters of one do
// not enter the counts of another. The last slot changes the real keychain entry of the account it
// runs under.
class TestManagedEventQueueAndTelemetry : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    QString path(const char *name) const { return _dir.filePath(QLatin1String(name)); }

private slots:
    void scrubsSensitiveMembers()
    {
        // queryCount and searchQueryText both contain the word query, yet just the second may go.
        // The peers list mixes private, unique-local and link-local addresses with a public one
        // and plain text, to check that a list is filtered element by element.
        const QJsonObject in{
            {QStringLiteral("localPath"), QStringLiteral("C:/x")},
            {QStringLiteral("size"), 3},
            {QStringLiteral("nested"), QJsonObject{{QStringLiteral("Token"), QStringLiteral("t")},
                                         {QStringLiteral("ok"), QJsonArray{QJsonObject{{QStringLiteral("password1"), QStringLiteral("p")}}}}}},
            {QStringLiteral("queryCount"), 2},
            {QStringLiteral("searchQueryText"), QStringLiteral("q")},
            {QStringLiteral("ssid"), QStringLiteral("Home")},
            {QStringLiteral("privateIpAddresses"), QJsonArray{QStringLiteral("10.0.0.2")}},
            {QStringLiteral("host"), QStringLiteral("cloud.example")},
            {QStringLiteral("machineHostName"), QStringLiteral("laptop")},
            {QStringLiteral("deviceName"), QStringLiteral("laptop")},
            {QStringLiteral("peers"), QJsonArray{QStringLiteral("192.168.1.5"), QStringLiteral("fd00::1"), QStringLiteral("fe80::1"),
                                          QStringLiteral("172.20.0.1"), QStringLiteral("8.8.8.8"), QStringLiteral("text")}},
            {QStringLiteral("gateway"), QStringLiteral("100.64.0.1")},
        };
        // An object emptied by the filter stays as an empty object, so the array in nested.ok
        // keeps its length. peers shrinks from six elements to two, whereas gateway, a single
        // address, goes together with its member.
        const QJsonObject expected{
            {QStringLiteral("size"), 3},
            {QStringLiteral("nested"), QJsonObject{{QStringLiteral("ok"), QJsonArray{QJsonObject()}}}},
            {QStringLiteral("queryCount"), 2},
            {QStringLiteral("peers"), QJsonArray{QStringLiteral("8.8.8.8"), QStringLiteral("text")}},
        };
        QCOMPARE(ManagedClientEventQueue::scrubSecrets(in), expected);
    }

    // The steps build on each other: the counts checked later are the sum of the enqueue() calls
    // before them, so an added or removed call changes the expected numbers further down.
    void storesBatchesAndCountsOnDisk()
    {
        const QString db = path("events.sqlite");
        ManagedClientEventQueue queue(db);
        QVERIFY(queue.isInitialized());
        QVERIFY(!queue.enqueue(QString(), {}));
        // Identical usage events within 10 seconds are one row; other types are never merged.
        const QJsonObject usage = ManagedUsageTelemetry::payload(ManagedUsageTelemetry::Settings, ManagedUsageTelemetry::Success, -1, -1, -1, -1, QString());
        // Both calls return true: a merged duplicate is reported as a success, not as a refusal.
        QVERIFY(queue.enqueue(QStringLiteral("usage.operation"), usage));
        QVERIFY(queue.enqueue(QStringLiteral("usage.operation"), usage));
        QVERIFY(queue.enqueue(QStringLiteral("net.quality"), {}));
        QVERIFY(queue.enqueue(QStringLiteral("net.quality"), {}));
        QCOMPARE(rowCount(db, QStringLiteral("event_type='usage.operation'")), 1);
        QCOMPARE(rowCount(db, QStringLiteral("event_type='net.quality'")), 2);

        // The size limit: exactly 64 KiB of compact JSON is stored, one byte more is refused.
        const int overhead = int(QJsonDocument(QJsonObject{{QStringLiteral("b"), QString()}}).toJson(QJsonDocument::Compact).size());
        // The object {"b":""} takes 8 bytes, so 65528 letters bring the payload to exactly 65536.
        // The letter x needs no escaping in JSON and counts as one byte. The event type is not
        // part of the measured size.
        QVERIFY(queue.enqueue(QStringLiteral("big"), {{QStringLiteral("b"), QString(65536 - overhead, QLatin1Char('x'))}}));
        QVERIFY(!queue.enqueue(QStringLiteral("big"), {{QStringLiteral("b"), QString(65537 - overhead, QLatin1Char('x'))}}));

        QVERIFY(queue.enqueue(QString(80, QLatin1Char('t')), {}));
        QVERIFY(queue.enqueue(QStringLiteral("security.finding"), {{QStringLiteral("a"), 1}}));
        // The prefix is matched with case, so the capital S makes this an operational event.
        QVERIFY(queue.enqueue(QStringLiteral("Security.finding"), {}));
        // The six operational events are one merged usage event, two net.quality, one big, the one
        // with 80 letters as its type and the capitalised one. The refused calls added nothing.
        const auto stats = queue.stats();
        QCOMPARE(stats.operationalEvents, 6);
        QCOMPARE(stats.securityEvents, 1);

        // takeBatch() leaves the rows in the file and returns their ids for a later remove(),
        // which is why the operational events can be read twice below.
        const auto security = queue.takeBatch(true, 500);
        QCOMPARE(security.ids.size(), 1);
        const QJsonObject event = security.events.first().toObject();
        QCOMPARE(event.value(QStringLiteral("eventType")).toString(), QStringLiteral("security.finding"));
        QVERIFY(QDateTime::fromString(event.value(QStringLiteral("observedAt")).toString(), Qt::ISODateWithMs).isValid());
        QVERIFY(event.value(QStringLiteral("observedAt")).toString().endsWith(QLatin1Char('Z')));
        // A limit of 0 is raised to 1 and does not give an empty batch.
        QCOMPARE(queue.takeBatch(false, 0).ids.size(), 1);
        const auto all = queue.takeBatch(false, 200);
        QCOMPARE(all.ids.size(), 6);
        // Ids ascend in the order of storing, so index 4 below is the fifth operational event,
        // whose type of 80 letters was cut to 64.
        QVERIFY(std::is_sorted(all.ids.begin(), all.ids.end()));
        QCOMPARE(all.events.at(4).toObject().value(QStringLiteral("eventType")).toString(), QString(64, QLatin1Char('t')));

        QVERIFY(queue.remove({}));
        QVERIFY(queue.remove(all.ids.mid(0, 2)));
        QCOMPARE(queue.stats().operationalEvents, 4);

        // The security and the operational sequence count separately, both from 1.
        QCOMPARE(queue.nextSequence(true), 1u);
        QCOMPARE(queue.nextSequence(true), 2u);
        QCOMPARE(queue.nextSequence(false), 1u);
        // Counters and rows survive a restart.
        ManagedClientEventQueue reopened(db);
        QCOMPARE(reopened.nextSequence(true), 3u);
        QCOMPARE(reopened.stats().operationalEvents, 4);

        // SQLite creates a missing file but not a missing directory, so this queue cannot open.
        // Its nextSequence() gives 0, which differs from the 1 a working queue starts with.
        ManagedClientEventQueue broken(_dir.filePath(QStringLiteral("missing/dir/events.sqlite")));
        QVERIFY(!broken.isInitialized());
        QVERIFY(broken.remove({}));
        QVERIFY(!broken.remove({1}));
        QCOMPARE(broken.nextSequence(false), 0u);
    }

    // Checks which events give way when the queue is full: operational ones, oldest first, and not
    // security ones.
    void prunesOperationalEventsOnly()
    {
        const QString db = path("prune.sqlite");
        ManagedClientEventQueue queue(db);
        for (int i = 0; i < 5001; ++i)
            QVERIFY(queue.enqueue(QStringLiteral("op"), {{QStringLiteral("i"), i}}));
        // The 5001st event pushes out the first, so the oldest one left carries i = 1.
        QCOMPARE(queue.stats().operationalEvents, 5000);
        QCOMPARE(queue.takeBatch(false, 1).events.first().toObject().value(QStringLiteral("payload")).toObject().value(QStringLiteral("i")).toInt(), 1);
        // Security events are stored past 5000 and displace operational ones until none of those
        // is left.
        for (int i = 0; i < 6000; ++i)
            QVERIFY(queue.enqueue(QStringLiteral("security.x"), {{QStringLiteral("i"), i}}));
        QCOMPARE(queue.stats().securityEvents, 6000);
        QCOMPARE(queue.stats().operationalEvents, 0);
    }

    // A file the queue wrote with Qt's SQL driver, laid out as that wrote it:
    // payloads are BLOBs, so a payload bound as text would match none of them.
    void keepsTheRowsOfAFileWrittenBefore()
    {
        const QString db = path("written-before.sqlite");
        // The present time is needed: the stored usage event must be less than ten seconds old
        // when the same event is queued further down.
        const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        const QByteArray payload = R"({"action":"settings"})";
        // runSql() gives back an error text, so an empty string means success. The X'...' literals
        // make SQLite store the payloads as BLOBs, and the counter is planted at 41 to see it
        // continued.
        QCOMPARE(JournalTest::runSql(db,
                     "PRAGMA journal_mode=WAL;"
                     "CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY AUTOINCREMENT,security INTEGER NOT NULL,"
                     "event_type TEXT NOT NULL,observed_at TEXT NOT NULL,payload_json BLOB NOT NULL,payload_bytes INTEGER NOT NULL);"
                     "CREATE TABLE IF NOT EXISTS state(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
                     "INSERT INTO events(security,event_type,observed_at,payload_json,payload_bytes) VALUES(0,'usage.operation','"
                         + now.toUtf8() + "',X'" + payload.toHex() + "'," + QByteArray::number(payload.size()) + ");"
                     "INSERT INTO events(security,event_type,observed_at,payload_json,payload_bytes) VALUES(1,'security.finding','"
                         + now.toUtf8() + "',X'7B7D',2);"
                     "INSERT INTO state(key,value) VALUES('operationalSequence',41);"),
            QString());

        ManagedClientEventQueue queue(db);
        QVERIFY(queue.isInitialized());
        QCOMPARE(queue.stats().operationalEvents, 1);
        QCOMPARE(queue.stats().securityEvents, 1);
        // Both kinds count: the usage payload has 21 bytes and the security one is entered as 2,
        // which makes 23.
        QCOMPARE(queue.stats().payloadBytes, payload.size() + 2);
        const auto batch = queue.takeBatch(false, 10);
        QCOMPARE(batch.events.size(), 1);
        QCOMPARE(batch.events.first().toObject().value(QStringLiteral("payload")).toObject(),
            QJsonDocument::fromJson(payload).object());
        QCOMPARE(batch.events.first().toObject().value(QStringLiteral("observedAt")).toString(), now);
        // The same usage event within ten seconds of the stored one is that one.
        QVERIFY(queue.enqueue(QStringLiteral("usage.operation"), QJsonDocument::fromJson(payload).object()));
        // Still the two planted rows: enqueue() returned true, but nothing was added.
        QCOMPARE(rowCount(db), 2);
        // The planted 41 goes on to 42. The security counter has no row in state yet and so starts
        // at 1.
        QCOMPARE(queue.nextSequence(false), 42u);
        QCOMPARE(queue.nextSequence(true), 1u);

        // What it adds is laid out as before.
        QVERIFY(queue.enqueue(QStringLiteral("net.quality"), {{QStringLiteral("rttMs"), 3}}));
        // typeof() gives the storage class of a value, and querySql() joins the columns of a row
        // with a bar. A payload bound as text would show as text in the fourth place.
        QCOMPARE(JournalTest::querySql(db, "SELECT typeof(security), typeof(event_type), typeof(observed_at), typeof(payload_json),"
                                           " typeof(payload_bytes) FROM events WHERE event_type='net.quality'"),
            QStringList{QStringLiteral("integer|text|text|blob|integer")});
        QVERIFY(queue.remove(batch.ids));
        QCOMPARE(queue.stats().operationalEvents, 1);
    }

    void bucketsUsage()
    {
        // The -1 arguments and the empty error code leave no member behind, and the count of 3
        // becomes a range. The extra parentheses keep the commas inside the braces from splitting
        // the macro's arguments.
        QCOMPARE(ManagedUsageTelemetry::payload(ManagedUsageTelemetry::SyncPause, ManagedUsageTelemetry::Success, -1, 3, -1, -1, QString()),
            (QJsonObject{{QStringLiteral("schemaVersion"), 1}, {QStringLiteral("action"), QStringLiteral("syncPause")},
                {QStringLiteral("outcome"), QStringLiteral("success")}, {QStringLiteral("itemCountBucket"), QStringLiteral("2to5")}}));
        // A duration on an edge belongs to the longer bucket: 1000 ms is no longer under1s, and
        // 60000 ms is already over60s.
        QCOMPARE(ManagedUsageTelemetry::durationBucket(999), QStringLiteral("under1s"));
        QCOMPARE(ManagedUsageTelemetry::durationBucket(1000), QStringLiteral("1to10s"));
        QCOMPARE(ManagedUsageTelemetry::durationBucket(60000), QStringLiteral("over60s"));
        QCOMPARE(ManagedUsageTelemetry::durationBucket(-1), QString());
        QCOMPARE(ManagedUsageTelemetry::byteCountBucket(0), QStringLiteral("0"));
        QCOMPARE(ManagedUsageTelemetry::byteCountBucket(1), QStringLiteral("upTo1MiB"));
        // Byte counts treat the edge the other way: exactly 1 MiB, 1048576 bytes, is still
        // upTo1MiB, and over1GiB is checked with 1 GiB plus one byte.
        QCOMPARE(ManagedUsageTelemetry::byteCountBucket(1048576), QStringLiteral("upTo1MiB"));
        QCOMPARE(ManagedUsageTelemetry::byteCountBucket(1073741825), QStringLiteral("over1GiB"));
        QCOMPARE(ManagedUsageTelemetry::countBucket(21), QStringLiteral("21plus"));
        QCOMPARE(ManagedSystemMetrics::workingSetBucket(-1), QStringLiteral("unknown"));
        QCOMPARE(ManagedSystemMetrics::workingSetBucket(134217728), QStringLiteral("128to512MiB"));
        QCOMPARE(ManagedUsageTelemetry::actionName(10), QStringLiteral("unknown"));
        QCOMPARE(ManagedUsageTelemetry::boundedErrorCode(QStringLiteral("E_io-1.x_2")), QStringLiteral("E_io-1.x_2"));
        // One character outside the accepted set rejects the code as a whole; it is not stripped.
        // This keeps text such as a file path out of the telemetry.
        QCOMPARE(ManagedUsageTelemetry::boundedErrorCode(QStringLiteral("a b")), QString());
        QCOMPARE(ManagedUsageTelemetry::boundedErrorCode(QStringLiteral("C:/x")), QString());
        QCOMPARE(ManagedUsageTelemetry::boundedErrorCode(QString(65, QLatin1Char('a'))), QString());
        // The working set of this very process, from the platform's memory counters.
        QVERIFY(ManagedSystemMetrics::currentWorkingSetBytes() > 0);
        QVERIFY(ManagedSystemMetrics::snapshot().value(QStringLiteral("workingSetBucket")).toString() != QLatin1String("unknown"));
        QVERIFY(ManagedUsageTelemetry::diskPressure(QStorageInfo(_dir.path())) != QLatin1String("unknown"));
        QCOMPARE(ManagedUsageTelemetry::diskPressure(QStorageInfo()), QStringLiteral("unknown"));
    }

    void sealsAndOpens()
    {
        QVERIFY(sodium_init() >= 0);
        // The key functions write through raw pointers, so the arrays must already have their full
        // 32 bytes.
        QByteArray pk(32, 0), sk(32, 0), pk2(32, 0), sk2(32, 0);
        crypto_box_keypair(reinterpret_cast<unsigned char *>(pk.data()), reinterpret_cast<unsigned char *>(sk.data()));
        crypto_box_keypair(reinterpret_cast<unsigned char *>(pk2.data()), reinterpret_cast<unsigned char *>(sk2.data()));
        // A sealed box adds 48 bytes, a 32-byte one-time public key and a 16-byte authentication
        // tag, even to an empty message.
        QCOMPARE(ManagedClientCrypto::seal({}, pk).size(), 48);
        QVERIFY(ManagedClientCrypto::seal("x", pk.left(31)).isEmpty());
        const QByteArray sealed = ManagedClientCrypto::seal("message", pk);
        QCOMPARE(ManagedClientCrypto::open(sealed, pk, sk), QByteArray("message"));
        QVERIFY(ManagedClientCrypto::open(sealed, pk2, sk2).isEmpty());
        QVERIFY(ManagedClientCrypto::open(QByteArray(47, 'x'), pk, sk).isEmpty());
        QByteArray damaged = sealed;
        // The sealed text has 48 + 7 = 55 bytes, so index 50 lies in the encrypted message. One
        // flipped bit there must make the tag check fail.
        damaged[50] = char(damaged[50] ^ 1);
        QVERIFY(ManagedClientCrypto::open(damaged, pk, sk).isEmpty());

        // The lenient form skips the star, the line break and the padding, and reads _ and - as /
        // and +.
        QCOMPARE(ManagedClientCrypto::fromBase64UrlLenient("_-8*\n="), QByteArray::fromBase64("/+8", QByteArray::Base64Encoding));
        bool ok = true;
        QVERIFY(ManagedClientCrypto::fromBase64UrlStrict("ab*c", &ok).isEmpty());
        QVERIFY(!ok);
        // ok is still false from the call before, so this also checks that a success sets it back
        // to true.
        QCOMPARE(ManagedClientCrypto::fromBase64UrlStrict("_-8", &ok), QByteArray::fromBase64("/+8"));
        QVERIFY(ok);
    }

    // Goes through three states of the stored key in turn: absent, present and unusable. The ready
    // spy collects the signals of all three loads, so the index into it is the number of the load,
    // counted from 0.
    void keepsTheDeviceKeyInTheKeychain()
    {
        QVERIFY(keychainDelete());
        ManagedClientCrypto crypto;
        QSignalSpy ready(&crypto, &ManagedClientCrypto::deviceKeyReady);
        QSignalSpy failed(&crypto, &ManagedClientCrypto::deviceKeyFailed);
        crypto.loadOrCreateDeviceKey();
        QVERIFY(ready.wait(15000));
        QVERIFY(failed.isEmpty());
        const QByteArray pub = ready.first().at(0).toByteArray();
        const QByteArray priv = ready.first().at(1).toByteArray();
        QCOMPARE(pub.size(), 32);
        // 32 bytes make 43 characters of base64url without padding. The entry holds the private
        // half alone.
        QCOMPARE(keychainRead().size(), 43);
        QCOMPARE(ManagedClientCrypto::fromBase64UrlLenient(keychainRead().toLatin1()), priv);

        // Loaded again: the same pair, the public half recomputed.
        crypto.loadOrCreateDeviceKey();
        QVERIFY(ready.wait(15000));
        QCOMPARE(ready.at(1).at(0).toByteArray(), pub);

        // A stored value of the wrong length is replaced by a new pair.
        QVERIFY(keychainWrite(QString::fromLatin1(ManagedClientCrypto::toBase64Url(QByteArray(31, 'k')))));
        crypto.loadOrCreateDeviceKey();
        QVERIFY(ready.wait(15000));
        QVERIFY(ready.at(2).at(0).toByteArray() != pub);
        QCOMPARE(ManagedClientCrypto::fromBase64UrlLenient(keychainRead().toLatin1()).size(), 32);
    }
};

// The .moc include that follows is needed because the Q_OBJECT class is defined in this source
// file and not in a header.
HALVIK_TEST_GUILESS_MAIN(TestManagedEventQueueAndTelemetry)
#include "test_managed_event_queue_and_telemetry.moc"
