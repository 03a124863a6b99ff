// Network conditions read through the platform layer (a scripted network),
// the condition monitor's change signals, and the quality probe's timings
// against a loopback name server and the development server over TLS.

#include "libsync/managed/networkcondition.h"
#include "libsync/managed/networkconditionmonitor.h"
#include "libsync/managed/networkqualityprobe.h"

#include "devserver/httpserver.h"
#include "devserver/server.h"
#include "devserver/servermodel.h"
#include "devserver/testcertificates.h"
#include "testutils/testmain.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QUdpSocket>
#include <QtCore/QJsonObject>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;

namespace {

// Points the platform layer at a JSON network script for the lifetime of one test. The members
// must keep this order because the initializer of path uses dir. The destructor clears the
// environment variable, so a later test in the same process does not inherit a script whose
// temporary directory is gone.
struct ProbeNetwork
{
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("network.json"));
    ~ProbeNetwork() { qunsetenv("HALVIK_NETWORK_SCRIPT"); }
    // Can be called repeatedly to change the network during a test: each call truncates and
    // rewrites the same file. The file is closed before the variable is set, so a reader finds the
    // complete JSON on disk. A failing QVERIFY here returns from this helper only, not from the
    // test that called it.
    void set(const QJsonObject &script)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(script).toJson());
        file.close();
        qputenv("HALVIK_NETWORK_SCRIPT", path.toLocal8Bit());
    }
};

QJsonObject wlan(const QJsonArray &interfaces)
{
    return QJsonObject{{QStringLiteral("available"), true}, {QStringLiteral("interfaces"), interfaces}};
}

// The rows below fix how these numbers are translated. The expected RSSI is quality / 2 - 100, so
// 100 gives -50, 55 gives -73 and 0 gives -100. The expected link speed is the larger of the two
// rates times 1000, so rx 200 and tx 866000 give 866000000.
QJsonObject wifi(bool connected, const QString &ssid, int quality, int rx, int tx)
{
    return QJsonObject{{QStringLiteral("connected"), connected}, {QStringLiteral("ssid"), ssid}, {QStringLiteral("signalQuality"), quality},
        {QStringLiteral("rxRate"), rx}, {QStringLiteral("txRate"), tx}};
}

// A name server on a loopback address that answers A queries for one name
// with 127.0.0.1 and everything else with "no such name".
class LoopbackNameServer : public QObject
{
public:
    static constexpr char address[] = "127.0.0.77";
    QUdpSocket socket;
    QString knownName;
    int queries = 0;

    // Returns false when the address or port 53 cannot be bound, which normally needs elevated
    // rights; the caller then skips its test. Replies are sent from the readyRead handler, so
    // queries are answered only while the test runs an event loop, for example inside
    // QSignalSpy::wait.
    bool start(const QString &name)
    {
        knownName = name;
        if (!socket.bind(QHostAddress(QLatin1String(address)), 53))
            return false;
        connect(&socket, &QUdpSocket::readyRead, this, [this] {
            // Drains the socket completely, since several queries may have arrived by the time the
            // handler runs and one signal can stand for all of them.
            while (socket.hasPendingDatagrams()) {
                QHostAddress from;
                quint16 port = 0;
                QByteArray q(int(socket.pendingDatagramSize()), 0);
                socket.readDatagram(q.data(), q.size(), &from, &port);
                ++queries;
                socket.writeDatagram(answer(q), from, port);
            }
        });
        return true;
    }

    // Builds the reply by copying the header and question of the query and patching the flags and
    // counts. The transaction id in bytes 0 and 1 and the question count in bytes 4 and 5 stay as
    // sent, which lets the resolver match the reply to its query. A packet shorter than the
    // 12-byte DNS header yields an empty reply.
    QByteArray answer(const QByteArray &query) const
    {
        if (query.size() < 12)
            return {};
        // The question: labels from offset 12, then type and class.
        int pos = 12;
        QStringList labels;
        // Each label is a length byte followed by that many characters, and a zero byte ends the
        // name. For "localhost" the length byte 9 sits at offset 12, so pos moves to 12 + 9 + 1 =
        // 22, where the zero byte is.
        while (pos < query.size() && quint8(query[pos]) != 0) {
            const int len = quint8(query[pos]);
            labels << QString::fromLatin1(query.mid(pos + 1, len));
            pos += len + 1;
        }
        // Skips the terminating zero byte, two bytes of type and two of class. With "localhost"
        // the question ends at 22 + 5 = 27.
        const int questionEnd = pos + 5;
        // DNS names compare without regard to case, so a resolver that changes the letter case
        // still gets a match.
        const bool known = labels.join(QLatin1Char('.')).compare(knownName, Qt::CaseInsensitive) == 0;
        // Anything after the question, such as an EDNS record in the additional section, is cut
        // off here. The authority and additional counts must therefore be zeroed below, or the
        // reply would announce records it does not contain.
        QByteArray out = query.left(questionEnd);
        out[2] = char(0x81); // response, recursion desired
        out[3] = char(known ? 0x80 : 0x83); // recursion available; NXDOMAIN for unknown names
        out[6] = 0;
        out[7] = char(known ? 1 : 0); // answers
        out[8] = out[9] = out[10] = out[11] = 0;
        if (known) {
            // The two top bits of 0xc0 mark a compression pointer and 0x0c is offset 12, where the
            // question name starts. These appends pass explicit lengths because the data contains
            // zero bytes that would otherwise end the string early.
            out.append("\xc0\x0c", 2); // name: pointer to the question
            out.append("\x00\x01\x00\x01", 4); // A, IN
            out.append("\x00\x00\x00\x3c", 4); // TTL 60
            // The first two bytes are the data length, 4, followed by the four address bytes.
            out.append("\x00\x04\x7f\x00\x00\x01", 6); // 127.0.0.1
        }
        return out;
    }
};

}

class TestNetworkConditionsAndProbe : public QObject
{
    Q_OBJECT

private slots:
    void detectsTheCondition_data()
    {
        QTest::addColumn<QJsonObject>("script");
        QTest::addColumn<QJsonObject>("expected");
        const QJsonObject noWlan{{QStringLiteral("available"), false}};
        const auto script = [](bool manager, bool online, int cost, const QJsonObject &w) {
            return QJsonObject{{QStringLiteral("listManager"), manager}, {QStringLiteral("internet"), online}, {QStringLiteral("cost"), cost},
                {QStringLiteral("wlan"), w}};
        };
        // Builds the complete JSON form of a condition. The test compares whole objects, so the
        // fields that no row varies (addresses, channel and band) still have to be present with
        // these empty values.
        const auto expect = [](bool online, const char *type, bool metered, bool constrained, bool roaming, const char *ssid = "", int rssi = 0,
                                qint64 speed = 0) {
            return QJsonObject{{QStringLiteral("online"), online}, {QStringLiteral("interfaceType"), QLatin1String(type)},
                {QStringLiteral("metered"), metered}, {QStringLiteral("constrained"), constrained}, {QStringLiteral("roaming"), roaming},
                {QStringLiteral("ssid"), QString::fromUtf8(ssid)}, {QStringLiteral("privateIpAddresses"), QJsonArray()}, {QStringLiteral("rssi"), rssi},
                {QStringLiteral("channel"), 0}, {QStringLiteral("band"), QString()}, {QStringLiteral("linkSpeedBitsPerSecond"), speed}};
        };
        QTest::newRow("wired") << script(true, true, 0x1, noWlan) << expect(true, "ethernet", false, false, false);
        // Without internet the interface type is expected to be unknown, even though the list
        // manager is present.
        QTest::newRow("offline") << script(true, false, 0x1, noWlan) << expect(false, "unknown", false, false, false);
        // The same connected adapter counts as "wifi" at an unmetered cost and as "hotspot" once
        // the cost makes the connection metered.
        QTest::newRow("metered Wi-Fi is a hotspot") << script(true, true, 0x4, wlan({wifi(true, QStringLiteral("Phone"), 55, 1000, 500)}))
                                                    << expect(true, "hotspot", true, false, false, "Phone", -73, 1000000);
        QTest::newRow("congested") << script(true, true, 0x20001, noWlan) << expect(true, "ethernet", false, true, false);
        // Being over the limit sets both metered and constrained, whereas the congested row above
        // sets constrained alone.
        QTest::newRow("over the data limit") << script(true, true, 0x10000, noWlan) << expect(true, "ethernet", true, true, false);
        QTest::newRow("roaming") << script(true, true, 0x40000, noWlan) << expect(true, "ethernet", false, false, true);
        QTest::newRow("approaching the limit") << script(true, true, 0x80000, noWlan) << expect(true, "ethernet", true, false, false);
        // The first adapter is disconnected, so its name, quality and rates must not show up in
        // the result. The umlaut also checks that the SSID survives as UTF-8.
        QTest::newRow("second adapter connected") << script(true, true, 0x1, wlan({wifi(false, QStringLiteral("Old"), 90, 1, 1), wifi(true, QStringLiteral("Büro"), 100, 200, 866000)}))
                                                  << expect(true, "wifi", false, false, false, "Büro", -50, 866000000);
        // Without the list manager, neither the internet flag nor the cost counts: the result is
        // offline and unmetered, and the type stays "wifi" although cost 0x4 made it a hotspot
        // above. The adapter details are still reported.
        QTest::newRow("no list manager, Wi-Fi up") << script(false, true, 0x4, wlan({wifi(true, QStringLiteral("Cafe"), 0, 54000, 0)}))
                                                   << expect(false, "wifi", false, false, false, "Cafe", -100, 54000000);
    }

    void detectsTheCondition()
    {
        QFETCH(QJsonObject, script);
        QFETCH(QJsonObject, expected);
        ProbeNetwork net;
        net.set(script);
        QCOMPARE(NetworkConditionMonitor::detectCondition().toJson(), expected);
    }

    void valueRules()
    {
        NetworkCondition a;
        QCOMPARE(a.interfaceTypeName(), QStringLiteral("unknown"));
        // A value outside the enumeration must fall back to "unknown" as well.
        a.interfaceType = static_cast<NetworkCondition::InterfaceType>(7);
        QCOMPARE(a.interfaceTypeName(), QStringLiteral("unknown"));
        NetworkCondition b;
        b.rssi = -60;
        QVERIFY(NetworkCondition() != b);
        const QStringList addresses = NetworkConditionMonitor::activeAddresses();
        QStringList sorted = addresses;
        // The actual addresses are not fixed by the test, so only the rules are checked: a list
        // with a duplicate or in the wrong order differs from its deduplicated, sorted copy.
        sorted.removeDuplicates();
        std::sort(sorted.begin(), sorted.end());
        QCOMPARE(addresses, sorted);
        QVERIFY(!addresses.contains(QStringLiteral("127.0.0.1")));
        QVERIFY(!addresses.contains(QStringLiteral("::1")));
    }

    void announcesChanges()
    {
        ProbeNetwork net;
        net.set(QJsonObject{{QStringLiteral("listManager"), true}, {QStringLiteral("internet"), true}, {QStringLiteral("cost"), 1},
            {QStringLiteral("wlan"), wlan({wifi(true, QStringLiteral("Home"), 60, 100, 100)})}});
        NetworkConditionMonitor monitor;
        // Constructing the monitor reads nothing: the condition stays at its default until start,
        // although a script is already in place.
        QCOMPARE(monitor.condition(), NetworkCondition());
        QSignalSpy changed(&monitor, &NetworkConditionMonitor::conditionChanged);
        monitor.start();
        // The count is checked without running an event loop, so start has to read the network and
        // emit before it returns.
        QCOMPARE(changed.size(), 1);
        // The signal carries the new condition first and the previous one second.
        QCOMPARE(changed.first().at(1).value<NetworkCondition>(), NetworkCondition());
        QCOMPARE(changed.first().at(0).value<NetworkCondition>().rssi, -70);
        monitor.start();
        QCOMPARE(changed.size(), 1); // nothing changed
        net.set(QJsonObject{{QStringLiteral("listManager"), true}, {QStringLiteral("internet"), true}, {QStringLiteral("cost"), 1},
            {QStringLiteral("wlan"), wlan({wifi(true, QStringLiteral("Home"), 62, 100, 100)})}});
        // Calling start again forces an immediate reading, so the test need not wait for a
        // periodic one. Quality 62 gives 62 / 2 - 100 = -69, one step up from the -70 of quality
        // 60.
        monitor.start();
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed.at(1).at(0).value<NetworkCondition>().rssi, -69);
        QCOMPARE(changed.at(1).at(1).value<NetworkCondition>().rssi, -70);
        QCOMPARE(monitor.condition().rssi, -69);
        monitor.stop();
    }

    void probeMeasuresALoopbackServer()
    {
        LoopbackNameServer dns;
        if (!dns.start(QStringLiteral("localhost")))
            QSKIP("cannot listen on 127.0.0.77:53 (needs root)");
        // The name server is a static setting shared by the probes created below, so it is put
        // back to a null address at the end of the test.
        NetworkQualityProbe::setNameserverForTesting(QHostAddress(QLatin1String(LoopbackNameServer::address)));

        QTemporaryDir certDir;
        const auto certs = DevServer::TestCertificates::generate(certDir.path());
        QVERIFY2(certs.isValid(), qPrintable(certs.error));
        DevServer::ServerModel model;
        DevServer::Server server(&model);
        DevServer::HttpServer https(&server);
        https.setTlsConfiguration(certs.serverConfiguration());
        // Port 0 lets the system pick a free port, which is why the probes are given serverPort()
        // afterwards.
        QVERIFY(https.listen(QHostAddress::LocalHost, 0));
        // The client trusts the throw-away authority for this test.
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // The default TLS configuration is process-wide. The untouched copy is kept so the last
        // handshake can run without the test authority.
        const QSslConfiguration original = config;
        config.addCaCertificate(certs.caCertificate);
        QSslConfiguration::setDefaultConfiguration(config);

        NetworkQualityProbe probe(QStringLiteral("localhost"));
        probe.setPort(https.serverPort());
        QSignalSpy finished(&probe, &NetworkQualityProbe::probeFinished);
        probe.start();
        probe.start(); // ignored while running
        QVERIFY(finished.wait(15000));
        // Leaves time for a second result to arrive if the repeated start had launched another
        // run.
        QTest::qWait(50);
        QCOMPARE(finished.size(), 1);
        QJsonObject payload = finished.first().first().toJsonObject();
        qInfo().noquote() << "probe of a TLS server on loopback:" << QJsonDocument(payload).toJson(QJsonDocument::Compact);
        // QJsonObject returns its keys sorted, so the expected list is alphabetical. Comparing the
        // whole list also rules out extra fields.
        QCOMPARE(payload.keys(), (QStringList{QStringLiteral("dnsMs"), QStringLiteral("host"), QStringLiteral("rttP50Ms"), QStringLiteral("rttP95Ms"),
                                    QStringLiteral("tcpMs"), QStringLiteral("timeoutRate"), QStringLiteral("tlsMs")}));
        QCOMPARE(payload.value(QStringLiteral("host")).toString(), QStringLiteral("localhost"));
        QVERIFY(payload.value(QStringLiteral("dnsMs")).toInteger() >= 0);
        QVERIFY(payload.value(QStringLiteral("tlsMs")).toInteger() >= 0);
        QCOMPARE(payload.value(QStringLiteral("timeoutRate")).toDouble(), 0.0);
        // After one run there is a single sample, so the median must equal that run's TCP connect
        // time.
        QCOMPARE(payload.value(QStringLiteral("rttP50Ms")).toDouble(), double(payload.value(QStringLiteral("tcpMs")).toInteger()));
        QVERIFY(dns.queries >= 1);

        // Three more runs, then a name that does not resolve: a run, no timeout, no connect.
        for (int i = 0; i < 3; ++i) {
            // Each run has to finish before the next start, since a start during a run is ignored.
            probe.start();
            QVERIFY(finished.wait(15000));
        }
        NetworkQualityProbe unknown(QStringLiteral("no-such-host.halvik.test"));
        QSignalSpy unknownFinished(&unknown, &NetworkQualityProbe::probeFinished);
        unknown.start();
        QVERIFY(unknownFinished.wait(15000));
        payload = unknownFinished.first().first().toJsonObject();
        qInfo().noquote() << "probe of a name that does not resolve:" << QJsonDocument(payload).toJson(QJsonDocument::Compact);
        QCOMPARE(payload.value(QStringLiteral("tcpMs")).toInteger(), 0);
        // A failed lookup is not a timeout, and with no connection made the percentile stays at
        // zero.
        QCOMPARE(payload.value(QStringLiteral("timeoutRate")).toDouble(), 0.0);
        QCOMPARE(payload.value(QStringLiteral("rttP95Ms")).toDouble(), 0.0);

        // Untrusted certificate: the run ends at the handshake error, not by the guard timer.
        QSslConfiguration::setDefaultConfiguration(original);
        NetworkQualityProbe untrusted(QStringLiteral("localhost"));
        untrusted.setPort(https.serverPort());
        QSignalSpy untrustedFinished(&untrusted, &NetworkQualityProbe::probeFinished);
        untrusted.start();
        QVERIFY(untrustedFinished.wait(15000));
        // A zero rate shows that the rejected certificate was not counted as a timeout.
        QCOMPARE(untrustedFinished.first().first().toJsonObject().value(QStringLiteral("timeoutRate")).toDouble(), 0.0);

        // The braces matter: with parentheses this line would declare a function instead of
        // creating a probe.
        NetworkQualityProbe empty{QString()};
        QSignalSpy emptyFinished(&empty, &NetworkQualityProbe::probeFinished);
        empty.start();
        // With an empty host no result may be announced, so the wait is expected to run out.
        QVERIFY(!emptyFinished.wait(200));
        NetworkQualityProbe::setNameserverForTesting(QHostAddress());
    }
};

// The .moc file is included below because the Q_OBJECT class is declared in this source file
// rather than in a header.
HALVIK_TEST_GUILESS_MAIN(TestNetworkConditionsAndProbe)
#include "test_network_conditions_and_probe.moc"
