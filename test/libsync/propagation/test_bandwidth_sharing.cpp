// The bandwidth manager shares each direction's limit evenly among the
// transfers registered at that moment; limit changes switch running transfers
// between limited and unlimited.

#include "libsync/propagation/bandwidthmanager.h"
#include "libsync/propagation/propagatedownload.h"
#include "libsync/propagation/propagateupload.h"
#include "libsync/account/account.h"
#include "testutils/testmain.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <memory>
#include <vector>

using namespace FRW;

// Drives a BandwidthManager by hand: each test builds one from two limit callbacks, the first for
// uploads, attaches transfers to it and calls its timer slots directly, so no event loop or real
// time is involved. What the devices then let through shows the quota they were granted. All
// upload devices read the one file that initTestCase writes. Each manager is declared before its
// devices, so it outlives them and they can still leave its lists when destroyed.
class TestBandwidthSharing : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    QString _file;

    // Bytes one device delivers in a row before it reports "nothing now".
    static qint64 drain(UploadDevice &device)
    {
        qint64 total = 0;
        char buffer[4096];
        while (true) {
            const qint64 n = device.read(buffer, sizeof buffer);
            // Stops on 0 (no quota now) and on -1 (end of data or error) alike, so the total alone
            // does not tell which one ended the loop.
            if (n <= 0) {
                return total;
            }
            total += n;
        }
    }

private slots:
    void initTestCase()
    {
        _file = _dir.filePath(QStringLiteral("source.bin"));
        QFile f(_file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Larger than any share granted in these tests, so a limited read stops at its quota and
        // not at the end of the file.
        f.write(QByteArray(400000, 'u'));
    }

    void uploadLimitIsSharedEvenly_data()
    {
        QTest::addColumn<int>("devices");
        QTest::addColumn<qint64>("share");
        QTest::newRow("four") << 4 << qint64(25000);
        // 100000 / 3 rounds down to 33333; the leftover byte goes to no device.
        QTest::newRow("three") << 3 << qint64(33333);
    }

    void uploadLimitIsSharedEvenly()
    {
        QFETCH(int, devices);
        QFETCH(qint64, share);
        BandwidthManager manager([] { return qint64(100000); }, [] { return qint64(0); });
        std::vector<std::unique_ptr<UploadDevice>> list;
        for (int i = 0; i < devices; ++i) {
            list.push_back(std::make_unique<UploadDevice>(_file, 0, 400000, &manager));
            QVERIFY(list.back()->open(QIODevice::ReadOnly));
            QVERIFY(list.back()->isBandwidthLimited());
            QVERIFY(!list.back()->isChoked());
            // Nothing moves before the first quota.
            QCOMPARE(drain(*list.back()), qint64(0));
        }
        // Ticks only after the loop has registered every device, since the share depends on how
        // many are registered at the tick.
        manager.absoluteLimitTimerExpired();
        for (auto &device : list) {
            QCOMPARE(drain(*device), share);
        }
    }

    void noLimitMeansUnlimited()
    {
        qint64 limit = 0;
        // Captures by reference, so the later assignment to limit reaches the manager.
        BandwidthManager manager([&] { return limit; }, [] { return qint64(-5); });
        UploadDevice a(_file, 0, 400000, &manager);
        UploadDevice b(_file, 0, 400000, &manager);
        QVERIFY(a.open(QIODevice::ReadOnly));
        QVERIFY(b.open(QIODevice::ReadOnly));
        QVERIFY(!a.isBandwidthLimited());
        manager.absoluteLimitTimerExpired();
        QCOMPARE(drain(a), qint64(400000));

        // A new limit reaches running devices at the next switch, the quota at the next tick.
        limit = 50000;
        manager.switchingTimerExpired();
        QVERIFY(b.isBandwidthLimited());
        QVERIFY(!b.isChoked());
        QCOMPARE(drain(b), qint64(0));
        manager.absoluteLimitTimerExpired();
        // The full 50000, not 25000: the other device was read to its end and no longer counts for
        // a share.
        QCOMPARE(drain(b), qint64(50000));
    }

    void destroyedTransfersLeaveTheLists()
    {
        BandwidthManager manager([] { return qint64(90000); }, [] { return qint64(90000); });
        auto account = Account::create();
        {
            // Never opened: construction alone registers an upload device, whereas the download
            // job below is registered explicitly.
            UploadDevice device(_file, 0, 10, &manager);
            QCOMPARE(manager.uploadDevices().size(), 1);
        }
        QCOMPARE(manager.uploadDevices().size(), 0);
        auto *job = new GETFileJob(account, QStringLiteral("x"), nullptr, {}, {}, 0);
        manager.registerDownloadJob(job);
        QVERIFY(job->isBandwidthLimited());
        QCOMPARE(manager.downloadJobs().size(), 1);
        delete job;
        QCOMPARE(manager.downloadJobs().size(), 0);
        manager.absoluteLimitTimerExpired(); // no dangling pointer is touched
    }

    void exhaustedDeviceUnregisters()
    {
        BandwidthManager manager([] { return qint64(0); }, [] { return qint64(0); });
        UploadDevice device(_file, 100, 1000, &manager);
        QVERIFY(device.open(QIODevice::ReadOnly));
        QCOMPARE(device.readAll().size(), 1000);
        char c;
        // -1 marks the end of the range, where 0 would mean waiting for quota.
        QCOMPARE(device.read(&c, 1), qint64(-1));
        // The device is still alive here, so reading to the end unregistered it, not its
        // destructor.
        QCOMPARE(manager.uploadDevices().size(), 0);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestBandwidthSharing)
#include "test_bandwidth_sharing.moc"
