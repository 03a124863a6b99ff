// What the sync driver tells its user, run as a user starts it against the
// development server over loopback: bad input is refused before any request
// with exit code 2; every failure of a run, an item's included, ends it with a
// non-zero exit code and a message that names its cause once (a download
// cut short, too short or too long, a wrong checksum, a redirect loop or one
// to another origin, an answer that unpacks too large, a server that moved);
// one server given in several spellings is one journal; a refused run leaves
// no journal behind; and a folder the user made read-only stays so.

#include "driverprocess.h"

#include "testutils/syncfixture.h"
#include "testutils/testmain.h"

#include <QtCore/QProcess>
#include <QtCore/QCryptographicHash>
#include <QtCore/QStandardPaths>
#include <QtCore/QScopeGuard>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryFile>
#include <QtNetwork/QTcpServer>
#include <QTest>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

Q_DECLARE_METATYPE(DevServer::Fault)

using namespace FRW;
using SyncTest::SyncFixture;
using SyncTest::Transport;
using DriverTest::DriverRun;

namespace {


QStringList journalsIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral(".sync_*")}, QDir::Files | QDir::Hidden);
}

DevServer::Fault fault(const QByteArray &method, const QString &path, int status, const QByteArray &body = {},
    const DevServer::HeaderList &headers = {})
{
    DevServer::Fault f;
    f.method = method;
    f.path = path;
    f.status = status;
    f.body = body;
    f.headers = headers;
    return f;
}

const QString statusPhp = QStringLiteral("/status.php");
const QString capabilitiesPath = QStringLiteral("/ocs/v1.php/cloud/capabilities");

}

class TestSyncdriverReports : public QObject
{
    Q_OBJECT

    static DriverRun runDriver(const QStringList &args, const QString &password = SyncTest::password)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVIK_PASSWORD"), password);
        return DriverTest::runDriver(QStringList{QStringLiteral("--user"), SyncTest::user} + args, env);
    }

    static QString drivenFolder(SyncFixture &f)
    {
        const QString folder = f.tempDir.path() + QStringLiteral("/driven");
        QDir().mkpath(folder);
        return folder;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo::exists(DriverTest::driverPath()), qPrintable(DriverTest::driverPath()));
    }

    // A download or a listing that fails says why, once, in the summary;
    // nothing of it becomes the file.
    void failedTransferNamesItsCause_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("expected");

        QTest::newRow("connection closed mid-file") << "dropped" << "a.txt: The connection closed before the whole file arrived.";
        QTest::newRow("body shorter than announced") << "short" << "a.txt: The server sent 5 B of this file, less than the 98 KB it announced";
        QTest::newRow("body longer than announced") << "long" << "a.txt: The server sent more data than it announced";
        QTest::newRow("checksum mismatch") << "checksum" << "a.txt: The downloaded file does not match its checksum; it was discarded and the next sync downloads it again";
        QTest::newRow("redirect loop") << "loop" << "a.txt: The server redirected the request in a loop";
        // The origin is scheme, host and port: a redirect to any other is
        // refused, named as it was given, and no byte of it is asked for.
        const QString outside = QStringLiteral(", outside the account's server (another scheme, host or port); a request for your files "
                                               "does not leave the server, so it was not followed.");
        QTest::newRow("redirect to another host")
            << "elsewhere" << "a.txt: The server redirected the request to http://localhost:{port}/remote.php/dav/files/alice/a.txt" + outside;
        QTest::newRow("redirect to another port")
            << "other port" << "a.txt: The server redirected the request to http://127.0.0.1:{other}/remote.php/dav/files/alice/a.txt" + outside;
        QTest::newRow("redirect to a local file") << "file" << "a.txt: The server redirected the request to file:///etc/hostname" + outside;
        QTest::newRow("upload sent to another host")
            << "upload elsewhere" << "b.txt: The server redirected the request to http://localhost:{port}/remote.php/dav/files/alice/b.txt" + outside;
        QTest::newRow("listing sent to another host")
            << "listing elsewhere" << "error: The server redirected the request to http://localhost:{port}/remote.php/dav/files/alice/" + outside;
        QTest::newRow("password too long for the listing") << "431" << "error: The server refused the request's headers as too large; your password";
        QTest::newRow("decompression limit") << "bomb" << "a.txt: The server's compressed answer was refused: it unpacks to far more";
    }

    void failedTransferNamesItsCause()
    {
        QFETCH(QString, failure);
        QFETCH(QString, expected);

        SyncFixture f(Transport::Http);
        const QByteArray content(100000, 'a');
        f.serverPut(QStringLiteral("a.txt"), content);
        const QString localFolder = drivenFolder(f);
        const QString url = f.account->url().toString();
        const QString file = QStringLiteral("/remote.php/dav/files/alice/a.txt");
        const QString rootListing = QStringLiteral("/remote.php/dav/files/alice/");
        const QByteArray etag = '"' + f.model.node(SyncTest::user, QStringLiteral("a.txt"))->etag + '"';
        const QByteArray otherHost = "http://localhost:" + QByteArray::number(f.http->serverPort());
        // Another service of this host, which must never be asked.
        QTcpServer otherPort;
        QVERIFY(otherPort.listen(QHostAddress::LocalHost, 0));
        expected.replace(QLatin1String("{port}"), QString::number(f.http->serverPort()));
        expected.replace(QLatin1String("{other}"), QString::number(otherPort.serverPort()));
        DevServer::Fault injected;
        if (failure == QLatin1String("dropped")) {
            injected = fault("GET", file, 0);
            injected.dropAfterBytes = 5000;
        } else if (failure == QLatin1String("short")) {
            injected = fault("GET", file, 200, "short", {{"ETag", etag}});
        } else if (failure == QLatin1String("long")) {
            injected = fault("GET", file, 200, QByteArray(150000, 'a'), {{"ETag", etag}});
        } else if (failure == QLatin1String("checksum")) {
            const QByteArray announced = "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
            injected = fault("GET", file, 200, QByteArray(100000, 'b'), {{"ETag", etag}, {"FR-Checksum", announced}});
        } else if (failure == QLatin1String("loop")) {
            injected = fault("GET", file, 302, {}, {{"Location", (url + file).toUtf8()}});
        } else if (failure == QLatin1String("elsewhere")) {
            injected = fault("GET", file, 302, {}, {{"Location", otherHost + file.toUtf8()}});
        } else if (failure == QLatin1String("other port")) {
            injected = fault("GET", file, 302, {}, {{"Location", "http://127.0.0.1:" + QByteArray::number(otherPort.serverPort()) + file.toUtf8()}});
        } else if (failure == QLatin1String("file")) {
            injected = fault("GET", file, 302, {}, {{"Location", "file:///etc/hostname"}});
        } else if (failure == QLatin1String("upload elsewhere")) {
            QFile upload(localFolder + QStringLiteral("/b.txt"));
            QVERIFY(upload.open(QIODevice::WriteOnly));
            upload.write("to go up");
            upload.flush();
            // Old enough not to count as still being written.
            QVERIFY(upload.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime));
            injected = fault("PUT", QStringLiteral("/remote.php/dav/files/alice/b.txt"), 307, {},
                {{"Location", otherHost + "/remote.php/dav/files/alice/b.txt"}});
        } else if (failure == QLatin1String("listing elsewhere")) {
            injected = fault("PROPFIND", rootListing, 307, {}, {{"Location", otherHost + rootListing.toUtf8()}});
        } else if (failure == QLatin1String("431")) {
            injected = fault("PROPFIND", rootListing, 431);
        } else if (failure == QLatin1String("bomb")) {
            // Far more than the file's size once unpacked, in a small body.
            injected = fault("GET", file, 200, qCompress(QByteArray(40 * 1024 * 1024, 0), 9).mid(4),
                {{"ETag", etag}, {"Content-Encoding", "deflate"}});
        }
        f.server.addFault(injected);

        const DriverRun run = runDriver({localFolder, url});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.out.count(expected.toUtf8()) == 1, run.out.constData());
        QVERIFY2(run.out.contains(": failed\n"), run.out.constData());
        // A failed download leaves no file.
        if (run.out.contains("a.txt: ")) {
            QVERIFY(!QFileInfo::exists(localFolder + QStringLiteral("/a.txt")));
        }
        // Nothing that went to another host, or to another port.
        QVERIFY(f.server.requests().size() > 0);
        for (const auto &request : f.server.requests()) {
            QVERIFY2(request.header("Host").startsWith("127.0.0.1"), request.header("Host").constData());
        }
        QVERIFY(!otherPort.waitForNewConnection(0));
        // An upload the server did not take is not recorded as taken.
        if (failure == QLatin1String("upload elsewhere")) {
            QVERIFY(!f.model.node(SyncTest::user, QStringLiteral("b.txt")));
        }
    }

    // Refused with 2 and a reason, and nothing reaches the server.
    void badInputIsRefusedBeforeAnyRequest_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("server"); // %1: the server's address
        QTest::addColumn<QString>("local"); // "file": a file instead of the folder
        QTest::addColumn<QString>("expected");

        const QString invalidAddress = QStringLiteral("server address '");
        QTest::newRow("unclosed IPv6 host") << QStringList() << QStringLiteral("http://[::1") << QString() << invalidAddress;
        QTest::newRow("port above 65535") << QStringList() << QStringLiteral("http://127.0.0.1:65536") << QString() << invalidAddress;
        QTest::newRow("no host") << QStringList() << QStringLiteral("http://") << QString() << invalidAddress;
        QTest::newRow("not http") << QStringList() << QStringLiteral("ftp://127.0.0.1") << QString() << invalidAddress;
        QTest::newRow("remote folder above the root") << QStringList{QStringLiteral("--remote-folder"), QStringLiteral("../../etc")}
                                                      << QStringLiteral("%1") << QString()
                                                      << QStringLiteral("is outside the user's files");
        QTest::newRow("remote folder climbing back") << QStringList{QStringLiteral("--remote-folder"), QStringLiteral("a/../../b")}
                                                     << QStringLiteral("%1") << QString()
                                                     << QStringLiteral("is outside the user's files");
        QTest::newRow("local path is a file") << QStringList() << QStringLiteral("%1") << QStringLiteral("file")
                                              << QStringLiteral("is a file, not a folder");
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--no-such-option")} << QStringLiteral("%1") << QString()
                                        << QStringLiteral("no-such-option");
        QTest::newRow("password file without end") << QStringList{QStringLiteral("--password-file"), QStringLiteral("/dev/zero")}
                                                   << QStringLiteral("%1") << QString() << QStringLiteral("not a password");
    }

    void badInputIsRefusedBeforeAnyRequest()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, server);
        QFETCH(QString, local);
        QFETCH(QString, expected);

        SyncFixture f(Transport::Http);
        QString localFolder = drivenFolder(f);
        if (local == QLatin1String("file")) {
            localFolder += QStringLiteral("/a-file.txt");
            QFile file(localFolder);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const QString url = server.contains(QLatin1String("%1")) ? server.arg(f.account->url().toString()) : server;
        const DriverRun run = runDriver(options + QStringList{localFolder, url});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(expected.toUtf8()), run.err.constData());
        QCOMPARE(f.server.requests().size(), 0);
        QCOMPARE(journalsIn(f.tempDir.path() + QStringLiteral("/driven")), QStringList());
    }

    // A trailing slash or a query does not make another server: the second
    // spelling finds the first one's journal and has nothing to do.
    void oneServerInAnySpellingIsOneJournal()
    {
        SyncFixture f(Transport::Http);
        f.serverPut(QStringLiteral("a.txt"), "same everywhere");
        f.serverPut(QStringLiteral("b.txt"), "same everywhere too");
        const QString localFolder = drivenFolder(f);
        QString url = f.account->url().toString();
        while (url.endsWith(QLatin1Char('/'))) {
            url.chop(1);
        }
        for (const QString &spelling : QStringList{url, url + QStringLiteral("/"), url + QStringLiteral("//?lang=en#top")}) {
            const DriverRun run = runDriver({localFolder, spelling});
            QVERIFY2(run.exitCode == 0, run.all().constData());
            QCOMPARE(journalsIn(localFolder).size(), 1);
            if (spelling != url) {
                QVERIFY2(run.out.contains("downloaded 0, uploaded 0, removed locally 0, removed on the server 0, moved 0, conflicts 0,"),
                    run.out.constData());
            }
        }
    }

    // The server check's failures, each with its own cause; nothing is synced.
    void failedServerCheckNamesItsCause_data()
    {
        QTest::addColumn<QList<DevServer::Fault>>("faults");
        QTest::addColumn<QString>("expected");

        QTest::newRow("capabilities not JSON") << QList<DevServer::Fault>{fault("GET", capabilitiesPath, 200, "{\"ocs\": {not json")}
                                               << QStringLiteral("the server's capabilities are not valid JSON");
        QTest::newRow("password too long") << QList<DevServer::Fault>{fault("GET", statusPhp, 431)}
                                           << QStringLiteral("HTTP 431): the password is probably longer than the server accepts");
        QTest::newRow("capabilities refused for the password's length")
            << QList<DevServer::Fault>{fault("GET", capabilitiesPath, 431)} << QStringLiteral("HTTP 431)");
        QTest::newRow("moved for good to another origin")
            << QList<DevServer::Fault>{fault("GET", statusPhp, 301, {}, {{"Location", "http://127.0.0.2:9/cloud/status.php"}})}
            << QStringLiteral("moved to http://127.0.0.2:9/cloud for good; give that address to use it");
        QTest::newRow("moved for good with 308")
            << QList<DevServer::Fault>{fault("GET", statusPhp, 308, {}, {{"Location", "http://127.0.0.2:9/status.php"}})}
            << QStringLiteral("moved to http://127.0.0.2:9 for good; give that address");
        QTest::newRow("redirect loop")
            << QList<DevServer::Fault>{fault("GET", statusPhp, 302, {}, {{"Location", "/status.php"}})}
            << QStringLiteral("The server redirected the request in a loop");
    }

    void failedServerCheckNamesItsCause()
    {
        QFETCH(QList<DevServer::Fault>, faults);
        QFETCH(QString, expected);

        SyncFixture f(Transport::Http);
        f.serverPut(QStringLiteral("a.txt"), "not to be fetched");
        for (const auto &injected : faults) {
            f.server.addFault(injected);
        }
        const QString localFolder = drivenFolder(f);
        const DriverRun run = runDriver({localFolder, f.account->url().toString()});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(expected.toUtf8()), run.err.constData());
        QVERIFY2(!run.err.contains("is not a Brimvale server") && !run.err.contains("refused the capabilities request"), run.err.constData());
        QVERIFY2(!run.out.contains("sync of"), run.out.constData());
        QCOMPARE(f.server.requests("PROPFIND").size(), 0);
        QVERIFY(!QFileInfo::exists(localFolder + QStringLiteral("/a.txt")));
    }

    // A journal whose log cannot be written (made immutable after a sync): the run that could
    // record nothing fails and says so; the run after it, with the journal writable again,
    // finds the files that run moved on both sides and equal, and reports no conflict.
    void journalThatCannotBeWrittenFailsTheRun()
    {
        SyncFixture f(Transport::Http);
        f.serverPut(QStringLiteral("a.txt"), "synced");
        const QString localFolder = drivenFolder(f);
        const QString url = f.account->url().toString();
        QCOMPARE(runDriver({localFolder, url}).exitCode, 0);
        const QStringList journals = journalsIn(localFolder);
        QCOMPARE(journals.size(), 1);
        const QString log = localFolder + QLatin1Char('/') + journals.first() + QStringLiteral("-wal");
        QFile made(log);
        QVERIFY(made.open(QIODevice::WriteOnly));
        made.close();
        if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), log}) != 0) {
            QFile::remove(log);
            QSKIP("no immutable files here (chattr needs root and a file system that keeps the flag)");
        }
        const auto unlock = qScopeGuard([&log] { QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), log}); });
        f.serverPut(QStringLiteral("from the server.txt"), "new there");
        QFile here(localFolder + QStringLiteral("/made here.txt"));
        // Written a while ago: a file still being written waits for the next run.
        QVERIFY(here.open(QIODevice::WriteOnly) && here.write("new here") > 0 && here.flush());
        QVERIFY(here.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime));
        here.close();

        const DriverRun failed = runDriver({localFolder, url});
        QCOMPARE(failed.exitCode, 1);
        QVERIFY2(failed.out.contains(": failed\n"), failed.out.constData());
        QVERIFY2(failed.out.contains("error: The sync journal ") && failed.out.contains(" could not be written (disk I/O error"),
            failed.out.constData());

        QCOMPARE(QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), log}), 0);
        const DriverRun next = runDriver({localFolder, url});
        QCOMPARE(next.exitCode, 0);
        QVERIFY2(next.out.contains(", conflicts 0,"), next.out.constData());
        QCOMPARE(QDir(localFolder).entryList({QStringLiteral("*conflicted copy*")}, QDir::Files), QStringList());
        QCOMPARE(f.serverData(QStringLiteral("made here.txt")), QByteArray("new here"));
        QCOMPARE(QFile(localFolder + QStringLiteral("/from the server.txt")).size(), 9);
    }

    // A disk that fills up mid-download: the item's error is the system's own ("No space left
    // on device", not "Unknown error"), and the run after it, with room again, reports no
    // conflict for the files the failed run had brought down. The folder is on a small tmpfs
    // in a mount namespace of its own, where both runs go; the disk fills, but for a few
    // pages, while the last download waits for its answer (its room was looked at before).
    void fullDiskNamesItsCauseAndTheNextRunMakesNoConflict()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty()) {
            QSKIP("no unshare here");
        }
        SyncFixture f(Transport::Http);
        const auto content = [](int i) { return QByteArray(150 * 1000, char('a' + i)); };
        for (int i = 0; i < 6; ++i) {
            f.serverPut(QStringLiteral("file %1.bin").arg(i), content(i));
        }
        f.server.addFault(DevServer::Fault::heldBack("GET", QStringLiteral("/remote.php/dav/files/alice/file 5.bin")));
        const QString disk = f.tempDir.path() + QStringLiteral("/disk");
        const QString results = f.tempDir.path() + QStringLiteral("/results");
        QDir().mkpath(disk);
        QDir().mkpath(results);
        const QString script = QStringLiteral(
            "mount -t tmpfs -o size=2m tmpfs \"$DISK\" || exit 77\n"
            "mkdir \"$DISK/folder\"\n"
            "\"$DRIVER\" --user alice \"$DISK/folder\" \"$URL\" > \"$RESULTS/first\" 2>&1 &\n"
            "until [ -e \"$RESULTS/fill\" ]; do sleep 0.02; done\n"
            // Full but for a little: the download's first write goes in part, the next one fails.
            "dd if=/dev/zero of=\"$DISK/filler\" bs=4k 2>/dev/null; truncate -s -16k \"$DISK/filler\"; touch \"$RESULTS/filled\"\n"
            "wait $!; echo $? > \"$RESULTS/first-code\"\n"
            "rm \"$DISK/filler\"\n"
            "\"$DRIVER\" --user alice \"$DISK/folder\" \"$URL\" > \"$RESULTS/second\" 2>&1; echo $? > \"$RESULTS/second-code\"\n"
            "cd \"$DISK/folder\" && sha1sum -- * > \"$RESULTS/sums\"\n");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVIK_PASSWORD"), SyncTest::password);
        env.insert(QStringLiteral("DISK"), disk);
        env.insert(QStringLiteral("DRIVER"), DriverTest::driverPath());
        env.insert(QStringLiteral("URL"), f.account->url().toString());
        env.insert(QStringLiteral("RESULTS"), results);
        // The disk is small: no margin of free space is kept on it.
        env.insert(QStringLiteral("FERROW_FREE_SPACE_BYTES"), QStringLiteral("0"));
        env.insert(QStringLiteral("FERROW_CRITICAL_FREE_SPACE_BYTES"), QStringLiteral("0"));
        QProcess shell;
        shell.setProcessEnvironment(env);
        shell.start(QStringLiteral("unshare"), {QStringLiteral("--user"), QStringLiteral("--map-root-user"), QStringLiteral("--mount"),
                                                 QStringLiteral("sh"), QStringLiteral("-c"), script});
        QVERIFY(shell.waitForStarted());
        const auto finished = [&shell] { return shell.state() == QProcess::NotRunning; };
        QVERIFY(QTest::qWaitFor([&] { return f.server.heldReplyCount() == 1 || finished(); }, 60000));
        if (finished()) {
            QSKIP("no mount namespace of this user's own here");
        }
        QFile(results + QStringLiteral("/fill")).open(QIODevice::WriteOnly);
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(results + QStringLiteral("/filled")); }, 60000));
        f.server.releaseAllHeld();
        QVERIFY(QTest::qWaitFor(finished, 120000));

        const auto read = [&results](const char *name) {
            QFile file(results + QLatin1Char('/') + QLatin1String(name));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const QByteArray first = read("first");
        QCOMPARE(read("first-code").trimmed(), QByteArray("1"));
        const QByteArray noSpace = QByteArray("file 5.bin: ").append(std::strerror(ENOSPC));
        QVERIFY2(first.contains(noSpace), first.constData());
        QVERIFY2(!first.contains("Unknown error"), first.constData());

        const QByteArray second = read("second");
        QCOMPARE(read("second-code").trimmed(), QByteArray("0"));
        QVERIFY2(second.contains(", conflicts 0,"), second.constData());
        const QByteArray sums = read("sums");
        for (int i = 0; i < 6; ++i) {
            const QByteArray sum = QCryptographicHash::hash(content(i), QCryptographicHash::Sha1).toHex();
            QVERIFY2(sums.contains(QByteArray(sum + "  file " + QByteArray::number(i) + ".bin")), sums.constData());
        }
        QVERIFY2(!sums.contains("conflicted copy"), sums.constData());
    }

    // status.php sent on to another origin for now: that origin's status is
    // not taken for the server's without a word.
    void temporaryRedirectToAnotherOriginIsNotTakenSilently()
    {
        SyncFixture f(Transport::Http);
        const QByteArray elsewhere = "http://localhost:" + QByteArray::number(f.http->serverPort()) + "/status.php";
        auto redirect = fault("GET", statusPhp, 302, {}, {{"Location", elsewhere}});
        redirect.times = 1;
        f.server.addFault(redirect);
        const QString localFolder = drivenFolder(f);
        const DriverRun run = runDriver({localFolder, f.account->url().toString()});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains("sent its status.php on to another address, http://localhost:"), run.err.constData());
        QCOMPARE(f.server.requests("PROPFIND").size(), 0);
    }

    // Refused before discovery got anything: no journal stays in the folder.
    void refusedRunLeavesNoJournal_data()
    {
        QTest::addColumn<QList<DevServer::Fault>>("faults");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("exitCode");

        QTest::newRow("not a Brimvale server")
            << QList<DevServer::Fault>{fault("GET", statusPhp, 200, "<html>a web page</html>")} << QStringList() << 2;
        // A plain WebDAV server has no status.php at all.
        QTest::newRow("generic WebDAV") << QList<DevServer::Fault>{fault("GET", statusPhp, 404), fault("GET", QStringLiteral("/brimvale/status.php"), 404)}
                                        << QStringList() << 2;
        QTest::newRow("missing remote folder") << QList<DevServer::Fault>() << QStringList{QStringLiteral("--remote-folder"), QStringLiteral("missing")}
                                               << 1;
    }

    void refusedRunLeavesNoJournal()
    {
        QFETCH(QList<DevServer::Fault>, faults);
        QFETCH(QStringList, options);
        QFETCH(int, exitCode);

        SyncFixture f(Transport::Http);
        for (const auto &injected : faults) {
            f.server.addFault(injected);
        }
        const QString localFolder = drivenFolder(f);
        const DriverRun run = runDriver(options + QStringList{localFolder, f.account->url().toString()});
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(QDir(localFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot), QStringList());
    }

    // The server gone in the middle of a run: the items that failed say the
    // server went away (not "an unexpected error"), and the summary counts
    // the items the run never got to.
    void serverGoneMidRunIsSaidAndCounted()
    {
        SyncFixture f(Transport::Http);
        for (int i = 0; i < 25; ++i) {
            f.serverPut(QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0')), "content");
        }
        f.server.addFault(DevServer::Fault::heldBack("GET", QStringLiteral("/remote.php/dav/files/alice/f*"), -1));
        const QString localFolder = drivenFolder(f);
        QProcess driver;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVIK_PASSWORD"), SyncTest::password);
        driver.setProcessEnvironment(env);
        driver.start(DriverTest::driverPath(), {QStringLiteral("--user"), SyncTest::user, localFolder, f.account->url().toString()});
        // The first downloads are on their way: the server goes.
        QVERIFY(QTest::qWaitFor([&f] { return f.server.heldReplyCount() > 0; }, 30000));
        f.http.reset();
        QVERIFY(QTest::qWaitFor([&] { return driver.state() == QProcess::NotRunning; }, 60000));
        const QString out = QString::fromUtf8(driver.readAllStandardOutput());
        QCOMPARE(driver.exitCode(), 1);
        QVERIFY2(out.contains(QStringLiteral("The server went away")), qPrintable(out));
        const QStringList catchAll = out.split(QLatin1Char('\n')).filter(QStringLiteral("An unexpected error occurred"));
        QVERIFY2(catchAll.isEmpty(), qPrintable(catchAll.join(QLatin1Char('\n'))));
        // What failed and what was never tried make up the 25 files.
        static const QRegularExpression counts(QStringLiteral("downloaded (\\d+), .* errors (\\d+)(, not tried (\\d+))?\n"));
        const auto match = counts.match(out);
        QVERIFY2(match.hasMatch(), qPrintable(out));
        const int downloaded = match.captured(1).toInt();
        const int errors = match.captured(2).toInt();
        const int notTried = match.captured(4).toInt();
        QVERIFY2(errors > 0, qPrintable(out));
        QCOMPARE(downloaded + errors + notTried, 25);
    }

    // Names measured as the file system measures them, in bytes: 255 fit,
    // whatever the script; longer is refused before any download (no
    // temporary file, nothing recorded) with the limit said; a name the
    // server refuses says the server's reason.
    void nameLengthsFollowOneRule()
    {
        SyncFixture f(Transport::Http);
        const QString letters(254, QLatin1Char('a'));
        const QString tooManyLetters(255, QLatin1Char('b'));
        const QString euros(85, QChar(0x20AC)); // 255 bytes
        const QString tooLong(100, QChar(0x20AC)); // 300 bytes
        f.serverPut(letters, "letters");
        f.serverPut(tooManyLetters, "letters");
        f.serverPut(euros, "euros");
        f.serverPut(tooLong, "too long");
        const QString localFolder = drivenFolder(f);
        const DriverRun run = runDriver({localFolder, f.account->url().toString()});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.out.contains("downloaded 2,"), run.out.constData());
        QVERIFY2(run.out.contains(QStringLiteral("%1: The name is 300 bytes long, longer than this file system allows (255 bytes).").arg(tooLong).toUtf8()),
            run.out.constData());
        QVERIFY2(run.out.contains(
                     QStringLiteral("%1: The name is 255 characters long, longer than a synced name may be (254 characters).").arg(tooManyLetters).toUtf8()),
            run.out.constData());
        QVERIFY(!QFileInfo::exists(localFolder + QLatin1Char('/') + tooManyLetters));
        QVERIFY(QFileInfo::exists(localFolder + QLatin1Char('/') + letters));
        QVERIFY(QFileInfo::exists(localFolder + QLatin1Char('/') + euros));
        // Nothing of the refused name: no temporary file here, none in the journal.
        const QStringList left = QDir(localFolder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString &name : left) {
            QVERIFY2(!name.contains(QLatin1String(".~")), qPrintable(name));
        }
        const QStringList journals = journalsIn(localFolder);
        QCOMPARE(journals.size(), 1);
        {
            // Closed again before the next run: the journal is held exclusively.
            SyncJournalDb journal(localFolder + QLatin1Char('/') + journals.first());
            QCOMPARE(journal.downloadInfoCount(), 0);
        }

        // Uploaded, a name the server refuses passes the server's reason on.
        const QString refused = QStringLiteral("refused-name.txt");
        QFile file(localFolder + QLatin1Char('/') + refused);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("local");
        file.close();
        // Settled: a file written this instant would wait for the next run.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        file.close();
        f.server.addFault(fault("PUT", QStringLiteral("/remote.php/dav/files/alice/") + refused, 400,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:error xmlns:d=\"DAV:\" xmlns:s=\"http://brimvale.org/ns\">"
            "<s:exception>OCA\\DAV\\Connector\\Sabre\\Exception\\InvalidPath</s:exception><s:message>File name is too long</s:message></d:error>",
            {{"Content-Type", "application/xml; charset=utf-8"}}));
        const DriverRun upload = runDriver({localFolder, f.account->url().toString()});
        QCOMPARE(upload.exitCode, 1);
        QVERIFY2(upload.out.contains("refused-name.txt: The server refused the name: File name is too long"), upload.out.constData());
        QVERIFY2(!upload.out.contains("invalid characters"), upload.out.constData());
    }

    // An item that fails fails the run; an item skipped for an earlier error
    // says that error and when it is tried again.
    void itemErrorsFailTheRun()
    {
        SyncFixture f(Transport::Http);
        f.serverPut(QStringLiteral("fine.txt"), "arrives");
        f.serverPut(QString(300, QLatin1Char('n')) + QStringLiteral(".txt"), "a name no local file system takes");
        const QString localFolder = drivenFolder(f);
        const QString url = f.account->url().toString();

        const DriverRun first = runDriver({localFolder, url});
        QCOMPARE(first.exitCode, 1);
        QVERIFY2(first.out.contains(": failed\n"), first.out.constData());
        QVERIFY2(first.out.contains("downloaded 1,") && first.out.contains("errors 1"), first.out.constData());
        QVERIFY2(first.out.contains("longer than this file system allows (255 bytes)."), first.out.constData());

        f.serverRemove(QString(300, QLatin1Char('n')) + QStringLiteral(".txt"));
        f.serverPut(QStringLiteral("refused.txt"), "the server fails it");
        f.server.addFault(fault("GET", QStringLiteral("/remote.php/dav/files/alice/refused.txt"), 500));
        const DriverRun second = runDriver({localFolder, url});
        QCOMPARE(second.exitCode, 1);
        QVERIFY2(second.out.contains("refused.txt: Injected failure"), second.out.constData());
        const DriverRun third = runDriver({localFolder, url});
        QCOMPARE(third.exitCode, 1);
        QVERIFY2(third.out.contains("skipped 0, errors 1"), third.out.constData());
        QVERIFY2(third.out.contains("refused.txt: Injected failure (skipped due to earlier error, trying again in"), third.out.constData());
    }

    // A folder the server refuses is skipped with an error, which fails the
    // run; the next run lists it again. A server entry named like the
    // client's own files is skipped, and said.
    void skippedFolderAndDroppedNameAreSaid()
    {
        SyncFixture f(Transport::Http);
        f.serverMkdir(QStringLiteral("refused"));
        f.serverPut(QStringLiteral("refused/r.txt"), "behind a refusal");
        f.serverPut(QStringLiteral(".sync_0123456789ab.db"), "another client's journal");
        f.serverPut(QStringLiteral("fine.txt"), "arrives");
        const QString localFolder = drivenFolder(f);
        const QString url = f.account->url().toString();
        auto refusal = fault("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/refused"), 403);
        refusal.times = 1;
        f.server.addFault(refusal);

        const DriverRun first = runDriver({localFolder, url});
        QCOMPARE(first.exitCode, 1);
        QVERIFY2(first.out.contains(": failed\n") && first.out.contains("errors 1"), first.out.constData());
        QCOMPARE(first.out.count("error: refused: "), 1);
        QVERIFY2(first.out.contains("skipped: .sync_0123456789ab.db: The server has an entry named like one of the client's own files"),
            first.out.constData());
        QVERIFY(QFileInfo::exists(localFolder + QStringLiteral("/fine.txt")));
        QVERIFY(!QFileInfo::exists(localFolder + QStringLiteral("/.sync_0123456789ab.db")));

        const DriverRun second = runDriver({localFolder, url});
        QVERIFY2(second.exitCode == 0, second.all().constData());
        QVERIFY2(second.out.contains("skipped 1, errors 0"), second.out.constData());
        QVERIFY(QFileInfo::exists(localFolder + QStringLiteral("/refused/r.txt")));
    }

    // The user's own read-only folder stays read-only; a folder the client
    // made read-only for the server's permissions is writable again once the
    // server allows writing. (As root, writing works either way: the modes
    // show what the client did.)
    void usersReadOnlyFolderStaysReadOnly()
    {
        SyncFixture f(Transport::Http);
        f.serverMkdir(QStringLiteral("shared"));
        f.serverPut(QStringLiteral("shared/s.txt"), "theirs");
        f.model.setPermissions(SyncTest::user, QStringLiteral("shared"), QStringLiteral("G"));
        const QString localFolder = drivenFolder(f);
        const QString url = f.account->url().toString();
        const QString mine = localFolder + QStringLiteral("/mine");
        QVERIFY(QDir().mkpath(mine));
        QFile file(mine + QStringLiteral("/m.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("mine");
        QVERIFY(file.flush());
        // Old enough to go up at once.
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        file.close();
        QVERIFY(::chmod(mine.toLocal8Bit().constData(), 0555) == 0);
        const auto mode = [](const QString &path) {
            struct stat st = {};
            return ::stat(path.toLocal8Bit().constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
        };

        const DriverRun first = runDriver({localFolder, url});
        QVERIFY2(first.exitCode == 0, first.all().constData());
        QVERIFY(f.serverExists(QStringLiteral("mine/m.txt")));
        QCOMPARE(mode(mine), 0555);
        QCOMPARE(mode(localFolder + QStringLiteral("/shared")) & 0222, 0);

        // The server takes writing away from the user's folder, then gives it back.
        f.model.setPermissions(SyncTest::user, QStringLiteral("mine"), QStringLiteral("G"));
        f.serverPut(QStringLiteral("mine/later.txt"), "from the server");
        const DriverRun second = runDriver({localFolder, url});
        QVERIFY2(second.exitCode == 0, second.all().constData());
        QCOMPARE(mode(mine), 0555);

        f.model.setPermissions(SyncTest::user, QStringLiteral("mine"), QStringLiteral("RGDNVCK"));
        f.model.setPermissions(SyncTest::user, QStringLiteral("shared"), QStringLiteral("RGDNVCK"));
        f.serverPut(QStringLiteral("mine/latest.txt"), "from the server");
        f.serverPut(QStringLiteral("shared/t.txt"), "writable now");
        const DriverRun third = runDriver({localFolder, url});
        QVERIFY2(third.exitCode == 0, third.all().constData());
        QVERIFY(QFileInfo::exists(mine + QStringLiteral("/latest.txt")));
        QCOMPARE(mode(mine), 0555);
        QCOMPARE(mode(localFolder + QStringLiteral("/shared")) & 0200, 0200);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestSyncdriverReports)
#include "test_syncdriver_reports.moc"
