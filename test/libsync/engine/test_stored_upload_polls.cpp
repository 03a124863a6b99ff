// Uploads the server finished asynchronously in an earlier run leave a poll
// record in the journal; before the next run the client polls each of them and
// records the outcome. Against the development server, with the real journal.

#include "testutils/syncfixture.h"
#include "testutils/testmain.h"

#include "libsync/propagation/ferrowpropagator.h"

#include <QtCore/QJsonDocument>

using namespace FRW;
using SyncTest::SyncFixture;
using SyncTest::Transport;

namespace {

const QString jobPath = QStringLiteral("/test-job-status/");

// Answers GET /test-job-status/<name> with the body stored for that name.
void installJobStatus(SyncFixture &f, const QHash<QString, QByteArray> &answers)
{
    f.server.addRoute("GET", jobPath + QLatin1Char('*'),
        [answers](const DevServer::Request &request, DevServer::Response &response, const QString &) {
            const QString name = request.path().mid(jobPath.size());
            if (!answers.contains(name)) {
                response.status = 404;
                return;
            }
            response.setHeader("Content-Type", "application/json; charset=utf-8");
            response.body = answers.value(name);
        });
}

QByteArray finishedAnswer(SyncFixture &f, const QString &path)
{
    const auto *n = f.model.node(SyncTest::user, path);
    return QJsonDocument(QJsonObject{{QStringLiteral("status"), QStringLiteral("finished")},
                             {QStringLiteral("errorCode"), 0},
                             {QStringLiteral("fileId"), f.model.formatFileId(n->fileId)},
                             {QStringLiteral("ETag"), QStringLiteral("\"%1\"").arg(QString::fromLatin1(n->etag))}})
        .toJson(QJsonDocument::Compact);
}

// A file stored on both sides whose upload result was never collected.
void addPendingUpload(SyncFixture &f, const QString &path, const QByteArray &data)
{
    f.localWrite(path, data);
    f.serverPut(path, data);
    SyncJournalDb::PollInfo info;
    info._file = path;
    info._url = jobPath + path;
    info._modtime = QFileInfo(f.local(path)).lastModified().toSecsSinceEpoch();
    info._fileSize = data.size();
    f.journal->setPollInfo(info);
    SyncJournalDb::UploadInfo upload;
    upload._valid = true;
    upload._transferid = 7;
    upload._modtime = info._modtime;
    upload._size = info._fileSize;
    f.journal->setUploadInfo(path, upload);
    f.journal->commit(QStringLiteral("test"));
}

QStringList pollPaths(const SyncFixture &f)
{
    QStringList paths;
    for (const auto &info : const_cast<SyncJournalDb *>(f.journal.get())->getPollInfos()) {
        paths << info._file;
    }
    return paths;
}

QStringList requestLines(const SyncFixture &f)
{
    QStringList lines;
    for (const auto &r : f.server.requests()) {
        lines << QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path;
    }
    return lines;
}

}

class TestStoredUploadPolls : public QObject
{
    Q_OBJECT

private slots:
    void nothingStoredFinishesAtOnce()
    {
        SyncFixture f;
        auto *job = new CleanupPollsJob(f.account, f.journal.get(), f.localPath, f.engine->syncOptions()._vfs);
        QPointer<CleanupPollsJob> guard(job);
        QSignalSpy finished(job, &CleanupPollsJob::finished);
        job->start();
        QCOMPARE(finished.size(), 1);
        QTRY_VERIFY(guard.isNull());
        QVERIFY(f.server.requests().isEmpty());
    }

    // Three stored polls, the middle one failed on the server: all are polled in order, the
    // two finished uploads get their journal rows and lose their resume records, the failed
    // one is left to discovery.
    void eachStoredPollIsAppliedInTurn_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::newRow("in process") << Transport::InProcess;
        QTest::newRow("loopback http") << Transport::Http;
    }
    void eachStoredPollIsAppliedInTurn()
    {
        QFETCH(Transport, transport);
        SyncFixture f(transport);
        addPendingUpload(f, QStringLiteral("a.txt"), "first");
        addPendingUpload(f, QStringLiteral("b.txt"), "second");
        addPendingUpload(f, QStringLiteral("c.txt"), "third");
        installJobStatus(f, {{QStringLiteral("a.txt"), finishedAnswer(f, QStringLiteral("a.txt"))},
                                {QStringLiteral("b.txt"), R"({"status":"error","errorCode":507,"errorMessage":"Quota exceeded"})"},
                                {QStringLiteral("c.txt"), finishedAnswer(f, QStringLiteral("c.txt"))}});

        auto *job = new CleanupPollsJob(f.account, f.journal.get(), f.localPath, f.engine->syncOptions()._vfs);
        QSignalSpy finished(job, &CleanupPollsJob::finished);
        QSignalSpy aborted(job, &CleanupPollsJob::aborted);
        job->start();
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.size(), 1);
        QVERIFY(aborted.isEmpty());

        QCOMPARE(requestLines(f), QStringList({QStringLiteral("GET /test-job-status/a.txt"),
                                      QStringLiteral("GET /test-job-status/b.txt"), QStringLiteral("GET /test-job-status/c.txt")}));
        for (const QString path : {QStringLiteral("a.txt"), QStringLiteral("c.txt")}) {
            SyncJournalFileRecord record;
            QVERIFY(f.journal->getFileRecord(path, &record));
            QVERIFY2(record.isValid(), qPrintable(path));
            const auto *n = f.model.node(SyncTest::user, path);
            QCOMPARE(record._etag, n->etag);
            QCOMPARE(record._fileId, f.model.formatFileId(n->fileId).toUtf8());
            QCOMPARE(record._type, ItemTypeFile);
            QCOMPARE(record._fileSize, n->size);
            QVERIFY(!f.journal->getUploadInfo(path)._valid);
        }
        SyncJournalFileRecord failed;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("b.txt"), &failed));
        QVERIFY(!failed.isValid());
        QVERIFY(f.journal->getUploadInfo(QStringLiteral("b.txt"))._valid);
        // A final answer, success or failure, removes the poll record.
        QVERIFY(pollPaths(f).isEmpty());

        // The rows written agree with both sides.
        QVERIFY(f.sync());
        VERIFY_IN_SYNC(f);
    }

    // A poll that ends fatally (the server cannot be reached) ends the clean-up and the start
    // that waited for it; the records stay for the next attempt.
    void aFatalPollAbortsTheStart()
    {
        SyncFixture f(Transport::Http);
        addPendingUpload(f, QStringLiteral("a.txt"), "first");
        addPendingUpload(f, QStringLiteral("b.txt"), "second");
        f.http.reset(); // nothing listens any more: the connection is refused

        QSignalSpy started(f.engine.get(), &SyncEngine::started);
        QVERIFY(!f.sync());
        QCOMPARE(f.syncErrors.size(), 1);
        QVERIFY(started.isEmpty());
        QCOMPARE(pollPaths(f), QStringList({QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
        QVERIFY(f.journal->getUploadInfo(QStringLiteral("a.txt"))._valid);
    }

    // Before a run the stored polls are finished first; then the run goes on as usual.
    void storedPollsAreFinishedBeforeTheRun()
    {
        SyncFixture f;
        f.serverPut(QStringLiteral("other.txt"), "other");
        addPendingUpload(f, QStringLiteral("up.txt"), "uploaded earlier");
        installJobStatus(f, {{QStringLiteral("up.txt"), finishedAnswer(f, QStringLiteral("up.txt"))}});

        QSignalSpy started(f.engine.get(), &SyncEngine::started);
        QVERIFY(f.sync());
        const QStringList lines = requestLines(f);
        QVERIFY2(lines.size() >= 2, qPrintable(lines.join(QLatin1Char('\n'))));
        QCOMPARE(lines.at(0), QStringLiteral("GET /test-job-status/up.txt"));
        QCOMPARE(lines.at(1), QStringLiteral("PROPFIND /remote.php/dav/files/alice/"));
        QCOMPARE(lines.count(QStringLiteral("GET /test-job-status/up.txt")), 1);
        QVERIFY(pollPaths(f).isEmpty());
        // The upload's result was known: it is not uploaded again.
        QVERIFY(f.server.requests("PUT").isEmpty());
        QCOMPARE(f.localData(QStringLiteral("other.txt")), QByteArray("other"));
        QVERIFY(started.size() <= 1);
        VERIFY_IN_SYNC(f);
    }

    // A second start while the clean-up waits for the server starts no second clean-up and
    // no second run.
    void aSecondStartWaitsForTheSameCleanUp()
    {
        SyncFixture f;
        addPendingUpload(f, QStringLiteral("up.txt"), "uploaded earlier");
        installJobStatus(f, {{QStringLiteral("up.txt"), finishedAnswer(f, QStringLiteral("up.txt"))}});
        f.server.addFault(DevServer::Fault::heldBack("GET", jobPath + QStringLiteral("up.txt")));

        QSignalSpy started(f.engine.get(), &SyncEngine::started);
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        f.engine->startSync();
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        f.engine->startSync();
        QVERIFY(finished.isEmpty());
        f.server.releaseAllHeld();
        QTRY_COMPARE(finished.size(), 1);
        QVERIFY(finished.first().first().toBool());
        QCOMPARE(requestLines(f).count(QStringLiteral("GET /test-job-status/up.txt")), 1);
        QCOMPARE(requestLines(f).count(QStringLiteral("PROPFIND /remote.php/dav/files/alice/")), 1);
        QVERIFY(pollPaths(f).isEmpty());
    }

    // A poll the server cannot answer for now (busy, unreadable answer) keeps its record; the
    // run still starts, and does not poll the same record again and again.
    void aPollWithoutAnswerWaitsForTheNextRun_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("unreadable answer") << 200 << QByteArray("not json");
        QTest::newRow("server busy") << 503 << QByteArray();
    }
    void aPollWithoutAnswerWaitsForTheNextRun()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        SyncFixture f;
        addPendingUpload(f, QStringLiteral("up.txt"), "uploaded earlier");
        if (status == 200) {
            installJobStatus(f, {{QStringLiteral("up.txt"), body}});
        } else {
            DevServer::Fault fault;
            fault.method = "GET";
            fault.path = jobPath + QStringLiteral("up.txt");
            fault.status = status;
            f.server.addFault(fault);
        }

        QVERIFY(f.sync());
        QCOMPARE(requestLines(f).count(QStringLiteral("GET /test-job-status/up.txt")), 1);
        QCOMPARE(pollPaths(f), QStringList({QStringLiteral("up.txt")}));
        VERIFY_IN_SYNC(f);

        // The next run asks again, once.
        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(requestLines(f).count(QStringLiteral("GET /test-job-status/up.txt")), 1);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestStoredUploadPolls)
#include "test_stored_upload_polls.moc"
