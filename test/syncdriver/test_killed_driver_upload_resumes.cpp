// The sync driver killed in the middle of a chunked upload, the server still up: the next run
// lists the upload folder and sends only the chunks the server does not hold after those in a
// row from the first, as the server received them, and the file arrives whole.

#include "driverprocess.h"

#include "testutils/syncfixture.h"
#include "testutils/testmain.h"

#include "libsync/config/filesystem.h"

#include <QtCore/QDateTime>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSet>

using namespace FRW;
using SyncTest::SyncFixture;
using SyncTest::Transport;

namespace {

const QString killedUploadsPrefix = QStringLiteral("/remote.php/dav/uploads/") + SyncTest::user + QLatin1Char('/');

// The numbers of the chunks the server stored, by the requests it answered.
QSet<int> chunksStored(const DevServer::Server &server)
{
    QSet<int> numbers;
    for (const auto &put : server.requests("PUT")) {
        if (put.path.startsWith(killedUploadsPrefix) && put.status == 201) {
            numbers.insert(put.path.section(QLatin1Char('/'), -1).toInt());
        }
    }
    return numbers;
}

}

class TestKilledDriverUploadResumes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo::exists(DriverTest::driverPath()), qPrintable(DriverTest::driverPath()));
    }

    void chunkedUploadGoesOnFromTheChunksOnTheServer_data()
    {
        QTest::addColumn<bool>("sideBySide");
        QTest::newRow("one chunk at a time") << false;
        QTest::newRow("chunks side by side") << true;
    }

    void chunkedUploadGoesOnFromTheChunksOnTheServer()
    {
        QFETCH(bool, sideBySide);
        SyncFixture f(Transport::Http);
        if (!sideBySide) {
            f.server.setCapabilitiesOverride({{QStringLiteral("dav"), QVariantMap{{QStringLiteral("chunkingParallelUploadDisabled"), true}}}});
        }
        constexpr qint64 chunkSize = 1 << 20;
        constexpr int chunks = 40;
        QByteArray data(chunks * chunkSize, Qt::Uninitialized);
        QRandomGenerator(43).fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
        const QString localFolder = f.tempDir.path() + QStringLiteral("/driven");
        QVERIFY(QDir().mkpath(localFolder));
        QFile file(localFolder + QStringLiteral("/big file.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(data), data.size());
        file.close();
        QVERIFY(FileSystem::setModTime(file.fileName(), QDateTime::currentSecsSinceEpoch() - 60));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVIK_PASSWORD"), SyncTest::password);
        for (const auto *name : {"FERROW_CHUNK_SIZE", "FERROW_MIN_CHUNK_SIZE", "FERROW_MAX_CHUNK_SIZE"}) {
            env.insert(QLatin1String(name), QString::number(chunkSize));
        }
        const QStringList args{QStringLiteral("--user"), SyncTest::user, localFolder, f.account->url().toString()};

        // Killed once the server has stored three chunks (the file's hash beside them is
        // likely not done yet).
        QProcess driver;
        driver.setProcessEnvironment(env);
        int stored = 0;
        const auto killer = QObject::connect(&f.server, &DevServer::Server::requestHandled, &f.server,
            [&](const QByteArray &method, const QString &path, int status) {
                if (method == "PUT" && path.startsWith(killedUploadsPrefix) && status == 201 && ++stored == 3) {
                    driver.kill();
                }
            });
        driver.start(DriverTest::driverPath(), args);
        QVERIFY(driver.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(driver.state() == QProcess::NotRunning, 60000);
        QObject::disconnect(killer);
        QCOMPARE(driver.exitStatus(), QProcess::CrashExit);
        QCOMPARE(f.server.uploadFolders().size(), 1);
        const QSet<int> held = chunksStored(f.server);
        int inARow = 0;
        while (held.contains(inARow + 1)) {
            ++inARow;
        }
        if (!sideBySide) {
            QCOMPARE(held, (QSet<int>{1, 2, 3}));
        }

        f.server.clearRequests();
        const DriverTest::DriverRun second = DriverTest::runDriver(args, env);
        QVERIFY2(second.exitCode == 0, second.all().constData());
        QCOMPARE(f.serverData(QStringLiteral("big file.bin")), data);
        QVERIFY(f.server.uploadFolders().isEmpty());
        QVERIFY(f.server.requests("MKCOL").isEmpty());
        QList<int> sent;
        for (const auto &put : f.server.requests("PUT")) {
            QVERIFY2(put.path.startsWith(killedUploadsPrefix), qPrintable(put.path));
            sent.append(put.path.section(QLatin1Char('/'), -1).toInt());
        }
        std::sort(sent.begin(), sent.end());
        // Every chunk after those in a row on the server, once; with chunks side by side the
        // ones stored after the first gap are among them (where they belong is not known). (A
        // chunk of the killed run still on its way to the server may have joined the row
        // after it was looked at above.)
        const int reused = chunks - int(sent.size());
        QVERIFY2(reused >= inARow, qPrintable(QStringLiteral("%1 < %2").arg(reused).arg(inARow)));
        QList<int> expected;
        for (int n = reused + 1; n <= chunks; ++n) {
            expected.append(n);
        }
        QCOMPARE(sent, expected);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestKilledDriverUploadResumes)
#include "test_killed_driver_upload_resumes.moc"
