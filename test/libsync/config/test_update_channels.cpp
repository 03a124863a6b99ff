// Release channels: names, order and the more stable of two.
#include "libsync/config/updatechannel.h"
#include "testutils/testmain.h"

#include <QtTest/QTest>

// Pins down the release channels: their names, their numeric values, their order of stability and
// the lists offered. namesRoundTrip runs once for each row of namesRoundTrip_data and converts in
// both directions, while the other slots stand alone. Names, numbers and order belong together, so
// a new channel has to fit all three.
class TestUpdateChannels : public QObject
{
    Q_OBJECT

private slots:
    void namesRoundTrip_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("value");
        // The name "invalid" is itself accepted and maps to 0, the one value for which isValid()
        // is false.
        QTest::newRow("invalid") << "invalid" << 0;
        QTest::newRow("daily") << "daily" << 1;
        QTest::newRow("beta") << "beta" << 2;
        QTest::newRow("stable") << "stable" << 3;
        QTest::newRow("enterprise") << "enterprise" << 4;
    }
    void namesRoundTrip()
    {
        QFETCH(QString, name);
        QFETCH(int, value);
        const auto channel = UpdateChannel::fromString(name);
        QCOMPARE(int(channel.channelName()), value);
        QCOMPARE(channel.toString(), name);
        QCOMPARE(channel.isValid(), value != 0);
    }

    void unknownNamesAreInvalid()
    {
        // Matching is case-sensitive: "Beta" is refused although "beta" is a channel. Null and
        // unknown names also end up as Invalid instead of falling back to a default.
        QVERIFY(!UpdateChannel::fromString(QStringLiteral("Beta")).isValid());
        QVERIFY(!UpdateChannel::fromString(QString()).isValid());
        QVERIFY(!UpdateChannel::fromString(QStringLiteral("nightly")).isValid());
        QCOMPARE(UpdateChannel::fromString(QStringLiteral("STABLE")), UpdateChannel::Invalid);
    }

    void orderAndMostStable()
    {
        QVERIFY(UpdateChannel::Invalid < UpdateChannel::Daily);
        QVERIFY(UpdateChannel::Daily < UpdateChannel::Beta);
        QVERIFY(UpdateChannel::Beta < UpdateChannel::Stable);
        QVERIFY(UpdateChannel::Stable < UpdateChannel::Enterprise);
        QCOMPARE(UpdateChannel::mostStable(UpdateChannel::Beta, UpdateChannel::Stable), UpdateChannel::Stable);
        QCOMPARE(UpdateChannel::mostStable(UpdateChannel::Enterprise, UpdateChannel::Stable), UpdateChannel::Enterprise);
        // Invalid ranks lowest, so any real channel wins against it.
        QCOMPARE(UpdateChannel::mostStable(UpdateChannel::Invalid, UpdateChannel::Daily), UpdateChannel::Daily);
    }

    void lists()
    {
        QCOMPARE(UpdateChannel::defaultUpdateChannel(), UpdateChannel::Stable);
        QCOMPARE(UpdateChannel::defaultEnterpriseChannel(), UpdateChannel::Enterprise);
        // QList compares element by element, so the order counts: this list runs from most to
        // least stable, while the enterprise list puts Stable before Enterprise.
        const QList<UpdateChannel> defaults {UpdateChannel::Stable, UpdateChannel::Beta, UpdateChannel::Daily};
        QCOMPARE(UpdateChannel::defaultUpdateChannelList(), defaults);
        const QList<UpdateChannel> enterprise {UpdateChannel::Stable, UpdateChannel::Enterprise};
        QCOMPARE(UpdateChannel::enterpriseUpdateChannelsList(), enterprise);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestUpdateChannels)
#include "test_update_channels.moc"
