// Renaming the clashing server item of a case-clash conflict: the permission
// check, the name checks, the destination and source PROPFINDs, the MOVE, and
// what is forgotten afterwards.

#include "testutils/networkjobfixture.h"
#include "testutils/testmain.h"

#include "common/syncjournaldb.h"
#include "common/syncjournalfilerecord.h"
#include "libsync/config/filesystem.h"
#include "libsync/engine/caseclashconflictsolver.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QTemporaryDir>

using namespace FRW;
using namespace NetworkJobTest;

namespace {

// Drives the case-clash solver against a development server and a real temporary folder, and
// checks both sides after each attempt. The fixture puts two files on the server whose names
// differ only in case, with a local conflict copy and a journal record for one of them. Two
// helpers start the solver's asynchronous work and turn the event loop until its signals arrive.
// The tests then read the solver's state, the requests the server logged, the journal and the
// disk. A successful rename must clear the record and the copy's old name, while a refused or
// failed one must leave both for another try.
const QString alice = QStringLiteral("alice");
const QString aliceDavRoot = QStringLiteral("/remote.php/dav/files/alice/");

// A sync folder whose server side holds "Docs/sub/Report.txt", kept locally
// under a case-clash conflict name.
struct SolverFixture : Fixture
{
    // Declared before the path and the journal, which are built from it. Members are destroyed in
    // reverse order, so the journal goes before its directory is deleted.
    QTemporaryDir dir;
    QString localPath = dir.path() + QStringLiteral("/sync/");
    SyncJournalDb journal{dir.path() + QStringLiteral("/journal.db")};
    QString remoteSyncPath;
    QString serverFolder; // the sync folder's path on the server, "" for the root
    QString target;
    QString conflictCopy;

    // Both "/Docs" and "/Docs/" give the server folder "Docs/", since cleanPath drops the trailing
    // slash before one is added. "/" gives an empty string, so server paths then start with "sub/"
    // and not with a slash.
    explicit SolverFixture(const QString &remote = QStringLiteral("/Docs"))
        : remoteSyncPath(remote)
        , serverFolder(remote == QLatin1String("/") ? QString() : QDir::cleanPath(remote.mid(1)) + QLatin1Char('/'))
    {
        if (!serverFolder.isEmpty()) {
            // The model takes the folder without its trailing slash: "Docs/" becomes "Docs". For
            // the account root there is nothing to create.
            model.mkdir(alice, serverFolder.chopped(1));
        }
        model.mkdir(alice, serverFolder + QStringLiteral("sub"));
        model.putFile(alice, serverFolder + QStringLiteral("sub/Report.txt"), "server", 1700000000);
        // The other half of the clash, different from Report.txt only in case. It must survive the
        // rename of its sibling.
        model.putFile(alice, serverFolder + QStringLiteral("sub/report.txt"), "other", 1700000000);
        QDir().mkpath(localPath + QStringLiteral("sub"));
        target = localPath + QStringLiteral("sub/Report.txt");
        conflictCopy = localPath + QStringLiteral("sub/Report (case clash from 2024-01-01 120000).txt");
        QFile file(conflictCopy);
        file.open(QIODevice::WriteOnly);
        file.write("server");
        file.close();
        // Downloaded, it has the server's time.
        FileSystem::setModTime(conflictCopy, 1700000000);
        // Kept as a run keeps it: under the copy's name, relative to the sync folder.
        ConflictRecord record;
        // localPath ends with a slash, so cutting off its length leaves "sub/Report (case clash
        // from 2024-01-01 120000).txt" without a leading slash.
        record.path = conflictCopy.mid(localPath.size()).toUtf8();
        record.basePath = "sub/Report.txt";
        journal.setCaseConflictRecord(record);
    }

    std::unique_ptr<CaseClashConflictSolver> solver()
    {
        // The solver gets pointers into the fixture, so a test declares the fixture first and the
        // solver is destroyed before it.
        return std::make_unique<CaseClashConflictSolver>(target, conflictCopy, remoteSyncPath, localPath, account, &journal);
    }

    bool serverHas(const QString &path) const { return model.node(alice, serverFolder + path) != nullptr; }
};

// Runs until the solver emits done or failed, or stops sending requests.
struct Outcome
{
    bool done = false;
    bool failed = false;
};

// Leaves both flags false when only an error text came, and also when the 20 seconds run out. A
// test that expects a refusal therefore has to check the error text as well.
Outcome solve(CaseClashConflictSolver &solver, const QString &newName)
{
    Outcome outcome;
    // The spies are in place before the call, because a name refused at once may signal before
    // solveConflict returns.
    QSignalSpy done(&solver, &CaseClashConflictSolver::done);
    QSignalSpy failed(&solver, &CaseClashConflictSolver::failed);
    QSignalSpy error(&solver, &CaseClashConflictSolver::errorStringChanged);
    solver.solveConflict(newName);
    // Each path ends with done, failed or a new error text.
    QDeadlineTimer deadline(20000);
    while (done.isEmpty() && failed.isEmpty() && error.isEmpty() && !deadline.hasExpired()) {
        QTest::qWait(5);
    }
    // The error text alone can end the loop above. One more turn of the event loop lets a done or
    // failed that is already queued be counted too.
    QTest::qWait(0);
    outcome.done = !done.isEmpty();
    outcome.failed = !failed.isEmpty();
    return outcome;
}

// Starts the permission check and returns at its first answer. A timeout is not reported here, so
// callers compare allowedToRename() and errorString() themselves.
void checkPermissions(CaseClashConflictSolver &solver)
{
    QSignalSpy allowed(&solver, &CaseClashConflictSolver::allowedToRenameChanged);
    solver.checkIfAllowedToRename();
    QDeadlineTimer deadline(20000);
    while (allowed.isEmpty() && !deadline.hasExpired()) {
        QTest::qWait(5);
    }
    QTest::qWait(0);
}

}

class TestCaseClashSolver : public QObject
{
    Q_OBJECT

private slots:
    void renameOnTheServer_data()
    {
        QTest::addColumn<QString>("remoteSyncPath");
        QTest::addColumn<QString>("expectedSource");
        QTest::newRow("folder") << QStringLiteral("/Docs") << QStringLiteral("Docs/sub/Report.txt");
        // Must give the same server paths as the row above, with no double slash as in
        // "Docs//sub".
        QTest::newRow("folder with slash") << QStringLiteral("/Docs/") << QStringLiteral("Docs/sub/Report.txt");
        QTest::newRow("account root") << QStringLiteral("/") << QStringLiteral("sub/Report.txt");
    }

    void renameOnTheServer()
    {
        QFETCH(QString, remoteSyncPath);
        QFETCH(QString, expectedSource);
        SolverFixture f(remoteSyncPath);
        auto solver = f.solver();

        checkPermissions(*solver);
        QVERIFY(solver->allowedToRename());
        QCOMPARE(solver->errorString(), QString());
        // value(0) yields an empty request when none was sent, so the comparison below fails
        // instead of reading past the end of the list.
        const auto check = f.server.requests("PROPFIND").value(0);
        QCOMPARE(check.path, aliceDavRoot + expectedSource);
        QCOMPARE(check.header("Depth"), QByteArray("0"));
        QVERIFY(check.body.contains("<permissions xmlns=\"http://ferrow.org/ns\" />"));
        QVERIFY(check.body.contains("<is-mount-root xmlns=\"http://brimvale.org/ns\" />"));

        // Drops the permission check's PROPFIND, so that the counts below cover the rename alone.
        f.server.clearRequests();
        const auto outcome = solve(*solver, QStringLiteral("sub/Report 2.txt"));
        QVERIFY(outcome.done);
        QVERIFY(!outcome.failed);

        const auto propfinds = f.server.requests("PROPFIND");
        // The order matters: first the new name, to see that it is free, then the old one, to see
        // that there is still something to move.
        QCOMPARE(propfinds.size(), 2);
        const QString newPath = QString(expectedSource).replace(QStringLiteral("Report.txt"), QStringLiteral("Report 2.txt"));
        QCOMPARE(propfinds[0].path, aliceDavRoot + newPath);
        QCOMPARE(propfinds[1].path, aliceDavRoot + expectedSource);
        const auto move = f.server.requests("MOVE").value(0);
        QCOMPARE(move.path, aliceDavRoot + expectedSource);
        // With "F" a WebDAV server refuses the MOVE if the destination exists, which covers a file
        // created there after the PROPFIND found the name free.
        QCOMPARE(move.header("Overwrite"), QByteArray("F"));
        // The name has a space, which the header carries percent-encoded, so it is decoded before
        // the comparison.
        QCOMPARE(QUrl::fromPercentEncoding(move.header("Destination")), aliceDavRoot + newPath);

        QVERIFY(f.serverHas(QStringLiteral("sub/Report 2.txt")));
        QVERIFY(!f.serverHas(QStringLiteral("sub/Report.txt")));
        // A match that ignored case could have moved or removed this one instead.
        QVERIFY(f.serverHas(QStringLiteral("sub/report.txt")));
        QVERIFY(!f.journal.caseConflictRecordByBasePath(QStringLiteral("sub/Report.txt")).isValid());
        QVERIFY(!QFile::exists(f.conflictCopy));
    }

    // The copy goes once the server's file has its new name, unless the user changed it since
    // it was downloaded: then it stays, under a conflict name beside the file's new name.
    void conflictCopyAfterTheRename_data()
    {
        QTest::addColumn<QByteArray>("edit"); // written into the copy before the rename
        QTest::addColumn<qint64>("mtime");
        // An empty edit means that the test leaves the copy as the fixture made it, with the
        // server's time.
        QTest::newRow("as downloaded: removed") << QByteArray() << qint64(1700000000);
        QTest::newRow("edited") << QByteArray("the user's edit") << qint64(1700000100);
        // The bytes are the same six as on the server and only the time is 100 seconds later. That
        // is enough to count as the user's change, so the copy is kept.
        QTest::newRow("only touched") << QByteArray("server") << qint64(1700000100);
    }
    void conflictCopyAfterTheRename()
    {
        QFETCH(QByteArray, edit);
        QFETCH(qint64, mtime);
        SolverFixture f;
        if (!edit.isEmpty()) {
            QFile file(f.conflictCopy);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(edit);
            file.close();
            // Set after the file is closed, since writing to it would move the time to now.
            QVERIFY(FileSystem::setModTime(f.conflictCopy, mtime));
        }
        auto solver = f.solver();
        const auto outcome = solve(*solver, QStringLiteral("sub/Report 2.txt"));
        QVERIFY(outcome.done);
        QVERIFY(f.serverHas(QStringLiteral("sub/Report 2.txt")));
        // Holds for each row: the copy was either deleted or moved to a name beside the renamed
        // file.
        QVERIFY(!QFile::exists(f.conflictCopy));

        // The kept copy is named after the new name, "Report 2", and not after "Report". The date
        // in it varies, hence the wildcard.
        const QStringList aside = QDir(f.localPath + QStringLiteral("sub")).entryList({QStringLiteral("Report 2 (conflicted copy *")});
        if (edit.isEmpty()) {
            QVERIFY2(aside.isEmpty(), qPrintable(aside.join(QLatin1Char(','))));
            return;
        }
        QCOMPARE(aside.size(), 1);
        QFile kept(f.localPath + QStringLiteral("sub/") + aside.first());
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), edit);
    }

    void permissionCheck_data()
    {
        QTest::addColumn<QString>("permissions");
        QTest::addColumn<int>("failStatus");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("error");
        const QString noPermission =
            QStringLiteral("You don't have the permission to rename this file. Please ask the author of the file to rename it.");
        // Both N and V are needed. The next two rows each leave one of them out and are refused
        // with the same text.
        QTest::newRow("rename and move") << QStringLiteral("RGDNVW") << 0 << true << QString();
        QTest::newRow("rename only") << QStringLiteral("RGDNW") << 0 << false << noPermission;
        QTest::newRow("move only") << QStringLiteral("RGDVW") << 0 << false << noPermission;
        // An item that the server does not have cannot forbid the rename, so 404 counts as allowed
        // and leaves no error text.
        QTest::newRow("not found") << QString() << 404 << true << QString();
        QTest::newRow("server error") << QString() << 500 << false << QStringLiteral("Failed to fetch permissions with error 500");
    }

    void permissionCheck()
    {
        QFETCH(QString, permissions);
        QFETCH(int, failStatus);
        QFETCH(bool, allowed);
        QFETCH(QString, error);
        SolverFixture f;
        // Rows without a permission string test a failing request, so the model keeps its default
        // permissions.
        if (!permissions.isEmpty()) {
            f.model.setPermissions(alice, QStringLiteral("Docs/sub/Report.txt"), permissions);
        }
        if (failStatus) {
            f.server.addFault({"PROPFIND", aliceDavRoot + QStringLiteral("Docs/sub/Report.txt"), failStatus});
        }
        auto solver = f.solver();
        checkPermissions(*solver);
        QCOMPARE(solver->allowedToRename(), allowed);
        QCOMPARE(solver->errorString(), error);
    }

    void spacesInTheNewName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("error");
        QTest::newRow("leading") << QStringLiteral("sub/ a.txt") << false << QStringLiteral("Filename contains leading spaces.");
        QTest::newRow("trailing") << QStringLiteral("sub/a.txt ") << false << QStringLiteral("Filename contains trailing spaces.");
        QTest::newRow("both") << QStringLiteral("sub/ a.txt ") << false << QStringLiteral("Filename contains leading and trailing spaces.");
        // Only the last part of the path is checked. The folder "my sub " ends with a space and
        // the file name has one inside, and both pass.
        QTest::newRow("inside and in folders") << QStringLiteral("my sub /a b.txt") << true << QString();
    }

    void spacesInTheNewName()
    {
        QFETCH(QString, name);
        QFETCH(bool, allowed);
        QFETCH(QString, error);
        SolverFixture f;
        auto solver = f.solver();
        // The clashing item is gone from the server: choosing the name ends in
        // failed without a text, and the permission check (404) then looks at
        // the chosen name.
        f.model.remove(alice, QStringLiteral("Docs/sub/Report.txt"));
        QVERIFY(solve(*solver, name).failed);
        checkPermissions(*solver);
        // The 404 by itself would allow the rename, so a refusal here can only come from the
        // spaces in the name.
        QCOMPARE(solver->allowedToRename(), allowed);
        QCOMPARE(solver->errorString(), error);
    }

    void destinationAlreadyExists()
    {
        SolverFixture f;
        auto solver = f.solver();
        QSignalSpy allowed(solver.get(), &CaseClashConflictSolver::allowedToRenameChanged);
        // This name is taken by the fixture's second file, which differs from the clashing one
        // only in case.
        const auto outcome = solve(*solver, QStringLiteral("sub/report.txt"));
        QVERIFY(!outcome.done);
        // Neither signal comes: the solver stays usable, and the same object takes another name at
        // the end of this test.
        QVERIFY(!outcome.failed);
        QCOMPARE(allowed.size(), 1);
        QVERIFY(!solver->allowedToRename());
        QCOMPARE(solver->errorString(),
            QStringLiteral("Cannot rename file because a file with the same name already exists on the server. Please pick another name."));
        QVERIFY(f.server.requests("MOVE").isEmpty());
        // The record and the copy are what a later attempt works from, so a refusal must not touch
        // them.
        QVERIFY(f.journal.caseConflictRecordByBasePath(QStringLiteral("sub/Report.txt")).isValid());
        QVERIFY(QFile::exists(f.conflictCopy));

        // Another name then goes through.
        QVERIFY(solve(*solver, QStringLiteral("sub/Report-2.txt")).done);
    }

    void failedDestinationCheckIsNotAFreeName_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("server error") << 500;
        QTest::newRow("forbidden") << 403;
        // Status 0 stands for no HTTP answer at all; the test turns it into a dropped connection.
        QTest::newRow("connection lost") << 0;
    }

    // An error while looking up the new name says nothing about whether it is free. Treating it
    // like a 404 would send a MOVE towards a name that may be in use.
    void failedDestinationCheckIsNotAFreeName()
    {
        QFETCH(int, status);
        SolverFixture f;
        DevServer::Fault fault;
        fault.method = "PROPFIND";
        // The fault covers the destination only. The source would still answer normally, so
        // nothing but the first check can stop the rename.
        fault.path = aliceDavRoot + QStringLiteral("Docs/sub/Free.txt");
        fault.status = status;
        if (!status) {
            // Cuts the connection before the first byte of the answer.
            fault.dropAfterBytes = 0;
        }
        f.server.addFault(fault);
        auto solver = f.solver();
        const auto outcome = solve(*solver, QStringLiteral("sub/Free.txt"));
        QVERIFY(outcome.failed);
        QVERIFY(!outcome.done);
        QVERIFY(!solver->errorString().isEmpty());
        QVERIFY(f.server.requests("MOVE").isEmpty());
        QVERIFY(f.journal.caseConflictRecordByBasePath(QStringLiteral("sub/Report.txt")).isValid());
        QVERIFY(QFile::exists(f.conflictCopy));
    }

    void invalidNewNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << QString();
        QTest::newRow("parent") << QStringLiteral("../outside.txt");
        // Goes into "sub" and then up twice, which ends one level above the sync folder although
        // the path starts inside it.
        QTest::newRow("dot dot inside") << QStringLiteral("sub/../../x.txt");
        QTest::newRow("dot") << QStringLiteral(".");
        QTest::newRow("absolute") << QStringLiteral("/etc/x.txt");
        // Names a folder and leaves the file name empty.
        QTest::newRow("trailing slash") << QStringLiteral("sub/");
        QTest::newRow("backslash") << QStringLiteral("sub\\x.txt");
        // A C path ends at the NUL, so the system would see the name "a" instead of the whole
        // string.
        QTest::newRow("nul") << QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    }

    void invalidNewNames()
    {
        QFETCH(QString, name);
        SolverFixture f;
        auto solver = f.solver();
        const auto outcome = solve(*solver, name);
        QVERIFY(!outcome.done);
        QVERIFY(!solver->allowedToRename());
        QVERIFY(!solver->errorString().isEmpty());
        // Names like these are refused locally, before the destination is even looked up.
        QVERIFY(f.server.requests().isEmpty());
        QVERIFY(QFile::exists(f.conflictCopy));
    }

    void sourceGoneOrMoveFails()
    {
        {
            SolverFixture f;
            // The new name is free, so the first PROPFIND lets the solver go on and the missing
            // source is noticed by the second.
            f.model.remove(alice, QStringLiteral("Docs/sub/Report.txt"));
            auto solver = f.solver();
            const auto outcome = solve(*solver, QStringLiteral("sub/New.txt"));
            QVERIFY(outcome.failed);
            // With the source gone, failed comes without a text, unlike a MOVE that fails.
            QCOMPARE(solver->errorString(), QString());
            QVERIFY(f.server.requests("MOVE").isEmpty());
        }
        {
            SolverFixture f;
            // Both lookups succeed here and only the last step breaks, whatever path it is sent
            // to.
            f.server.addFault({"MOVE", QStringLiteral("*"), 500});
            auto solver = f.solver();
            const auto outcome = solve(*solver, QStringLiteral("sub/New.txt"));
            QVERIFY(outcome.failed);
            QCOMPARE(solver->errorString(), QStringLiteral("Could not rename file. Please make sure you are connected to the server."));
            // Nothing is forgotten until the server has accepted the MOVE, so the user can try
            // again.
            QVERIFY(f.journal.caseConflictRecordByBasePath(QStringLiteral("sub/Report.txt")).isValid());
            QVERIFY(QFile::exists(f.conflictCopy));
        }
    }
};

HALVIK_TEST_GUILESS_MAIN(TestCaseClashSolver)
#include "test_case_clash_solver.moc"
