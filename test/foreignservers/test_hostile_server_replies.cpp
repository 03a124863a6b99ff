// The sync driver against a deliberately hostile server (hostile_server.py,
// started on loopback per test): download addresses that name local files or
// other hosts, listings without permissions, listings and trees without end,
// answers that drip, oversized and endless answers and headers, misplaced
// and impossible entries, hostile names, unsafe redirects and maintenance.
// The client keeps every file, opens nothing it was not meant to, stays
// within its limits and says what went wrong, one cause at a time.

#include "foreignserverfixture.h"

#include "devserver/testcertificates.h"
#include "testutils/testmain.h"

#include <QtCore/QProcessEnvironment>
#include <QtTest/QTest>

#include <sys/stat.h>
#include <sys/types.h>

using namespace ForeignServerTest;

namespace {

QStringList errorLines(const QString &output)
{
    QStringList lines;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("error: ")) || line.startsWith(QLatin1String("halvik-syncdriver: "))) {
            lines.append(line);
        }
    }
    return lines;
}

bool isOwnerWritable(const QString &path)
{
    return QFileInfo(path).permissions().testFlag(QFileDevice::WriteOwner);
}

}

class TestHostileServerReplies : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo::exists(driverPath()), qPrintable(driverPath() + QStringLiteral(" is missing (set HALVIK_BINARY_DIR)")));
    }

    void downloadAddressesOutsideTheOriginAreRefused()
    {
        HostileServer server(QStringLiteral("download-urls"));
        QVERIFY(server.port);
        // A named pipe that would block any reader for ever.
        QCOMPARE(::mkfifo(QFile::encodeName(server.stateDir + QStringLiteral("/fifo")).constData(), 0600), 0);
        Driver driver;
        const DriverResult r = driver.run(server.url(), {}, {}, 120000);
        QCOMPARE(r.exitCode, 1);

        // The address on the server's own origin is used.
        QCOMPARE(driver.readLocal(QStringLiteral("own-origin.txt")), QByteArray("the server's content of /own-origin.txt"));
        // Every other one is refused by name, and nothing of it is left: no
        // file, no temporary file.
        QCOMPARE(driver.localEntries(), QStringList{QStringLiteral("own-origin.txt")});
        const QStringList errors = errorLines(r.output);
        const QMap<QString, QString> refused{
            {QStringLiteral("local-file.txt"), QStringLiteral("file:///etc/hostname")},
            {QStringLiteral("bare-path.txt"), QStringLiteral("/etc/hostname")},
            {QStringLiteral("named-pipe.txt"), QStringLiteral("file://") + server.stateDir + QStringLiteral("/fifo")},
            {QStringLiteral("other-host.txt"), QStringLiteral("http://127.0.0.2:%1/direct/other").arg(server.port)},
            {QStringLiteral("other-scheme.txt"), QStringLiteral("ftp://127.0.0.1:%1/direct/ftp").arg(server.port)},
        };
        for (auto it = refused.cbegin(); it != refused.cend(); ++it) {
            const QString expected = QStringLiteral("error: %1: The server named a download address outside this account's server (%2); "
                                                    "the file was not downloaded.")
                                         .arg(it.key(), it.value());
            QVERIFY2(errors.contains(expected), qPrintable(r.output));
        }
        QCOMPARE(errors.size(), refused.size());
        // Nothing was fetched from the other host or by another scheme.
        for (const QString &request : server.requests()) {
            QVERIFY2(!request.contains(QLatin1String("127.0.0.2")) && !request.contains(QLatin1String("/direct/other"))
                    && !request.contains(QLatin1String("/direct/ftp")),
                qPrintable(request));
        }
    }

    void unknownPermissionsLeaveTheUsersFoldersWritable()
    {
        HostileServer server(QStringLiteral("no-permissions"));
        QVERIFY(server.port);
        Driver driver;
        QDir().mkpath(driver.local + QStringLiteral("mine/inner"));
        QFile note(driver.local + QStringLiteral("mine/note.txt"));
        QVERIFY(note.open(QIODevice::WriteOnly));
        note.write("the user's own note\n");
        note.close();
        // Old enough not to count as still being written.
        QVERIFY(note.open(QIODevice::ReadOnly));
        QVERIFY(note.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime));
        note.close();

        // The first run makes the folders on the server, whose follow-up
        // listing has no permissions; the second lists them without any.
        for (int run = 1; run <= 2; ++run) {
            const DriverResult r = driver.run(server.url());
            QCOMPARE(r.exitCode, 1);
            // A server folder without permissions is not taken in, and says why;
            // on the second run that is also the user's folder, now on the server.
            QStringList expected{QStringLiteral("error: theirs: Folder is not accessible on the server: its listing has no permissions.")};
            if (run == 2) {
                expected.prepend(QStringLiteral("error: mine: Folder is not accessible on the server: its listing has no permissions."));
            }
            QVERIFY2(errorLines(r.output) == expected, qPrintable(r.output));
            for (const QString &path : {QStringLiteral("mine"), QStringLiteral("mine/inner"), QStringLiteral("mine/note.txt")}) {
                QVERIFY2(isOwnerWritable(driver.local + path), qPrintable(QStringLiteral("run %1: %2 is read-only").arg(run).arg(path)));
            }
            QCOMPARE(driver.localEntries(), (QStringList{QStringLiteral("mine"), QStringLiteral("mine/inner"), QStringLiteral("mine/note.txt")}));
        }
        const QStringList requests = server.requests();
        QVERIFY(std::any_of(requests.cbegin(), requests.cend(),
            [](const QString &r) { return r.startsWith(QLatin1String("MKCOL /remote.php/dav/files/alice/mine/inner ")); }));
        QVERIFY(std::any_of(requests.cbegin(), requests.cend(),
            [](const QString &r) { return r.startsWith(QLatin1String("PUT /remote.php/dav/files/alice/mine/note.txt")); }));
    }

    void hugeListingStaysWithinAFixedMemoryBudget()
    {
        HostileServer server(QStringLiteral("million"), {QStringLiteral("--count"), QStringLiteral("1000000")});
        QVERIFY(server.port);
        Driver driver;
        const DriverResult r = driver.run(server.url(), {QStringLiteral("--peak-memory")});
        QCOMPARE(r.exitCode, 1);
        // The folder is refused at the limit; the rest of the tree syncs.
        QVERIFY2(errorLines(r.output).contains(QStringLiteral("error: huge: The listing was refused: the folder has more than "
                                                                "250,000 entries, more than the client takes.")),
            qPrintable(r.output));
        QCOMPARE(driver.localEntries(), QStringList{QStringLiteral("small.txt")});
        const qint64 peak = r.peakMemoryKiB();
        qInfo("peak memory of a run with a 1,000,000-entry listing: %lld KiB", peak);
        // The budget: the limit of entries times what one costs, plus the program itself.
        QVERIFY2(peak > 0 && peak < 300 * 1024, qPrintable(r.output));
    }

    void endlessTreeStopsAtTheDepthLimit()
    {
        HostileServer server(QStringLiteral("endless-tree"));
        QVERIFY(server.port);
        Driver driver;
        const DriverResult r = driver.run(server.url());
        QCOMPARE(r.exitCode, 1);
        const QString deepest = QStringList(101, QStringLiteral("deeper")).join(QLatin1Char('/'));
        QVERIFY2(errorLines(r.output).contains(QStringLiteral("error: %1: The folder is nested more than 100 levels deep; it is not "
                                                                "synchronized.")
                                                   .arg(deepest)),
            qPrintable(r.output));
        QVERIFY(QFileInfo(driver.local + QStringList(100, QStringLiteral("deeper")).join(QLatin1Char('/'))).isDir());
        QVERIFY(!QFileInfo::exists(driver.local + deepest));
        const QStringList requests = server.requests();
        const auto listings = std::count_if(requests.cbegin(), requests.cend(),
            [](const QString &request) { return request.startsWith(QLatin1String("PROPFIND ")); });
        QCOMPARE(listings, 101);
    }

    // An answer that starts well and never ends, or whose headers are
    // endless, is stopped at a stated bound, named as that bound, soon and
    // within a fixed memory budget.
    void endlessAnswersStopAtTheirBound_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("expected");

        const QString endlessListing = QStringLiteral("error: The listing was refused: the server's listing went on for more than 4 MB without "
                                                      "a complete entry (an entry, a comment or blank space larger than the client takes, or "
                                                      "endless).");
        const QString tooLarge = QStringLiteral("halvik-syncdriver: the answer of the server at %1 was refused: The server's answer is "
                                                "larger than 10 MB, more than the client takes; it was refused; nothing was synced");
        const QString headers = QStringLiteral("halvik-syncdriver: the answer of the server at %1 was refused: The server's answer came "
                                               "without its headers: they were more or larger than the client takes (at most 100 headers, "
                                               "each up to 100 KB, 256 KB in all), or there were none; it was refused; nothing was synced");
        QTest::newRow("listing inside one comment") << QStringLiteral("endless-comment") << QStringList() << 1 << endlessListing;
        QTest::newRow("listing of blanks between elements") << QStringLiteral("endless-blanks") << QStringList() << 1 << endlessListing;
        QTest::newRow("listing inside one href") << QStringLiteral("endless-href") << QStringList() << 1 << endlessListing;
        QTest::newRow("an error page for a download")
            << QStringLiteral("endless-error") << QStringList() << 1
            << QStringLiteral("error: file.txt: The server's answer is larger than 10 MB, more than the client takes; it was refused.");
        QTest::newRow("status.php") << QStringLiteral("endless-status") << QStringList() << 2 << tooLarge;
        QTest::newRow("one header of 8 MiB") << QStringLiteral("huge-header") << QStringList() << 2 << headers;
        QTest::newRow("100,000 headers on the listing")
            << QStringLiteral("many-headers") << QStringList() << 1
            << QStringLiteral("error: The server's answer came without its headers: they were more or larger than the client takes (at "
                              "most 100 headers, each up to 100 KB, 256 KB in all), or there were none; it was refused.");
    }

    void endlessAnswersStopAtTheirBound()
    {
        QFETCH(QString, scenario);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, expected);
        // What the driver takes for a run against a well-behaved server.
        qint64 ownPeak = 0;
        {
            HostileServer plain(QStringLiteral("plain"));
            QVERIFY(plain.port);
            Driver driver;
            const DriverResult r = driver.run(plain.url(), {QStringLiteral("--peak-memory")});
            QVERIFY2(r.exitCode == 0, qPrintable(r.output));
            ownPeak = r.peakMemoryKiB();
        }
        HostileServer server(scenario, arguments);
        QVERIFY(server.port);
        Driver driver;
        const DriverResult r = driver.run(server.url(), {QStringLiteral("--peak-memory")});
        QVERIFY2(r.exitCode == exitCode, qPrintable(r.output));
        const QString wanted = expected.contains(QLatin1String("%1")) ? expected.arg(server.url()) : expected;
        QVERIFY2(errorLines(r.output).contains(wanted), qPrintable(r.output));
        const qint64 peak = r.peakMemoryKiB();
        qInfo("%s: stopped after %lld ms at %lld KiB, %lld KiB above a plain run", QTest::currentDataTag(), r.elapsedMs, peak, peak - ownPeak);
        QVERIFY2(peak > 0 && peak - ownPeak < 100 * 1024, qPrintable(r.output));
        QVERIFY(driver.localEntries().isEmpty());
    }

    void slowAnswersMeetTheRateAndTheDeadline_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("deadline");
        QTest::addColumn<QString>("expected");
        // One byte every two seconds keeps the inactivity timeout alive, not the rate
        // (whose window of 3 s ends well before the deadline).
        QTest::newRow("drip") << QStringLiteral("drip") << 8
                              << QStringLiteral("error: The server sent its answer too slowly (less than 100 bytes a second over "
                                                "3 second(s)); the request was stopped.");
        // A brisk answer that never ends meets the deadline.
        QTest::newRow("endless") << QStringLiteral("endless") << 4
                                 << QStringLiteral("error: The server did not finish its answer within 4 second(s); the request was "
                                                   "stopped.");
    }

    void slowAnswersMeetTheRateAndTheDeadline()
    {
        QFETCH(QString, scenario);
        QFETCH(int, deadline);
        QFETCH(QString, expected);
        HostileServer server(scenario);
        QVERIFY(server.port);
        Driver driver;
        QProcessEnvironment limits;
        limits.insert(QStringLiteral("FERROW_MIN_RATE_WINDOW"), QStringLiteral("3"));
        limits.insert(QStringLiteral("FERROW_REPLY_DEADLINE"), QString::number(deadline));
        const DriverResult r = driver.run(server.url(), {}, limits, 120000);
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(errorLines(r.output).contains(expected), qPrintable(r.output));
        QVERIFY(driver.localEntries().isEmpty());
    }

    void oversizedStatusOrCapabilitiesAreRefused_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("expected");
        QTest::newRow("status") << QStringLiteral("big-status")
                                << QStringLiteral("halvik-syncdriver: the answer of the server at %1 was refused: The server's answer is "
                                                  "larger than 10 MB, more than the client takes; it was refused; nothing was synced");
        QTest::newRow("capabilities") << QStringLiteral("big-capabilities")
                                      << QStringLiteral("halvik-syncdriver: the answer of the server at %1 was refused: The server's answer "
                                                        "is larger than 10 MB, more than the client takes; it was refused; nothing was synced");
    }

    void oversizedStatusOrCapabilitiesAreRefused()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, expected);
        HostileServer server(scenario);
        QVERIFY(server.port);
        Driver driver;
        const DriverResult r = driver.run(server.url());
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(errorLines(r.output).contains(expected.arg(server.url())), qPrintable(r.output));
    }

    void folderItselfIsFoundByItsHref()
    {
        HostileServer server(QStringLiteral("self-last"));
        QVERIFY(server.port);
        Driver driver;
        const DriverResult r = driver.run(server.url());
        QVERIFY2(r.exitCode == 0, qPrintable(r.output));
        QCOMPARE(driver.localEntries(), (QStringList{QStringLiteral("first.txt"), QStringLiteral("second.txt"), QStringLiteral("third.txt")}));
        QCOMPARE(driver.readLocal(QStringLiteral("first.txt")), QByteArray("first.txt\n"));
    }

    // Entries named "." and ".." name no file: the rest of the folder syncs, and each one
    // dropped is counted among the skipped items and said, never passed over in silence.
    void entriesNamedDotOrDotDotAreDroppedAndSaid()
    {
        HostileServer server(QStringLiteral("dot-names"));
        QVERIFY(server.port);
        Driver driver;
        const DriverResult r = driver.run(server.url());
        QVERIFY2(r.exitCode == 0, qPrintable(r.output));
        QCOMPARE(driver.localEntries(), QStringList{QStringLiteral("kept.txt")});
        QVERIFY2(r.output.contains(QLatin1String("downloaded 1,")) && r.output.contains(QLatin1String("skipped 2, errors 0")),
            qPrintable(r.output));
        for (const auto &name : {QStringLiteral("."), QStringLiteral("..")}) {
            const QString said = QStringLiteral("skipped: \"%1\": The server lists an entry named \"%1\" in this folder").arg(name);
            QVERIFY2(r.output.contains(said), qPrintable(r.output));
        }
    }

    void bodyLongerThanAnnouncedIsRefused()
    {
        HostileServer server(QStringLiteral("long-body"));
        QVERIFY(server.port);
        Driver driver;
        const DriverResult r = driver.run(server.url());
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(errorLines(r.output).contains(QStringLiteral("error: announced-10.bin: The server sent more data than it announced for "
                                                                "this file; the download was stopped.")),
            qPrintable(r.output));
        // No file and no temporary file: not a byte beyond the ten announced was kept.
        QCOMPARE(driver.localEntries(), QStringList());
    }

    void impossibleSizesAreRefused()
    {
        HostileServer server(QStringLiteral("huge-sizes"));
        QVERIFY(server.port);
        Driver driver;
        const DriverResult r = driver.run(server.url());
        QCOMPARE(r.exitCode, 1);
        const QStringList errors = errorLines(r.output);
        // Two sizes whose sum leaves the 64-bit range: the listing is refused.
        QVERIFY2(errors.contains(QStringLiteral("error: overflowing: The listing was refused: the server listed file sizes that add up "
                                                "beyond any disk.")),
            qPrintable(r.output));
        // The largest size alone fits no disk: the download never starts.
        QVERIFY2(std::any_of(errors.cbegin(), errors.cend(),
                     [](const QString &line) { return line.startsWith(QLatin1String("error: impossible/max.bin: ")); }),
            qPrintable(r.output));
        // The folder of the refused listing is not made here either.
        QCOMPARE(driver.localEntries(), QStringList{QStringLiteral("impossible")});
    }

    void controlCharactersAndPasswordsNeverReachTheOutput()
    {
        HostileServer server(QStringLiteral("control-names"));
        QVERIFY(server.port);
        Driver driver;
        // The password is also in the URL: it is neither used nor shown.
        const QString url = QStringLiteral("http://alice:secret@127.0.0.1:%1").arg(server.port);
        const DriverResult r = driver.run(url);
        // The names refused here are item errors: the run is no success.
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(!r.output.contains(QLatin1String("secret")), qPrintable(r.output));
        QVERIFY2(r.output.contains(QStringLiteral("sync of %1 with http://127.0.0.1:%2/: failed").arg(driver.local).arg(server.port)),
            qPrintable(r.output));
        // No control character but the line ends reaches the output.
        for (const QChar c : r.output) {
            QVERIFY2(c == QLatin1Char('\n') || c.unicode() >= 0x20, qPrintable(QStringLiteral("U+%1 in the output").arg(c.unicode(), 4, 16)));
        }
        // Such names are no local file names: each is refused, shown escaped.
        QStringList expected{QStringLiteral("halvik-syncdriver: the password in the server URL is not used: give it with --password-file "
                                            "or HALVIK_PASSWORD")};
        for (const QString &name : {QStringLiteral("esc\\x1b[31mred.txt"), QStringLiteral("new\\nline.txt"), QStringLiteral("nul\\0byte.txt"),
                 QStringLiteral("tab\\there.txt")}) {
            expected << QStringLiteral("error: %1: File names containing control characters are not supported on this file system.").arg(name);
        }
        QCOMPARE(errorLines(r.output), expected);
        QVERIFY(driver.localEntries().isEmpty());
    }

    void clearErrorsOnePerCause_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("expected");

        // Every JSON answer of the script has a blank after each colon.
        QTest::newRow("valid answers with blanks") << QStringLiteral("plain") << QString() << 0
                                                   << QStringLiteral("downloaded 0, uploaded 0");
        QTest::newRow("path outside the folder")
            << QStringLiteral("outside") << QString() << 1
            << QStringLiteral("error: The listing was refused: the server sent a path outside the folder "
                              "(/remote.php/dav/files/bob/secret.txt).");
        QTest::newRow("path not directly in the folder")
            << QStringLiteral("grandchild") << QString() << 1
            << QStringLiteral("error: The listing was refused: the server sent a path that is not directly in the folder "
                              "(/remote.php/dav/files/alice/a/b).");
        QTest::newRow("not valid XML") << QStringLiteral("bad-xml") << QString() << 1
                                       << QStringLiteral("error: The listing was refused: the server's answer is not valid XML");
        QTest::newRow("not a Brimvale server")
            << QStringLiteral("not-brimvale") << QString() << 2
            << QStringLiteral("halvik-syncdriver: the server at %1 is not a Brimvale server: its status.php answered with something "
                              "else than the status of a Brimvale server");
        QTest::newRow("maintenance") << QStringLiteral("maintenance") << QString() << 2
                                     << QStringLiteral("halvik-syncdriver: the server at %1 is in maintenance mode; nothing was synced");
        QTest::newRow("a login page for the listing")
            << QStringLiteral("login-page") << QString() << 1
            << QStringLiteral("error: The server answered the folder's listing with text/html; charset=utf-8 (HTTP 200) instead of a "
                              "WebDAV listing: a login page or a proxy may stand in front of the server. Please reach out to your server "
                              "administrator.");
        QTest::newRow("maintenance during the run") << QStringLiteral("maintenance-mid-run") << QString() << 1
                                                    << QStringLiteral("error: The server is unavailable: System in maintenance mode.");
        QTest::newRow("wrong password") << QStringLiteral("plain") << QStringLiteral("wrong") << 2
                                        << QStringLiteral("halvik-syncdriver: the server at %1 refused the user name or password of \"alice\"");
    }

    void clearErrorsOnePerCause()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, password);
        QFETCH(int, exitCode);
        QFETCH(QString, expected);
        HostileServer server(scenario);
        QVERIFY(server.port);
        Driver driver;
        if (!password.isEmpty()) {
            driver.password = password;
        }
        const DriverResult r = driver.run(server.url());
        QCOMPARE(r.exitCode, exitCode);
        const QString wanted = expected.contains(QLatin1String("%1")) ? expected.arg(server.url()) : expected;
        QVERIFY2(r.output.contains(wanted), qPrintable(r.output));
        // One cause, one message: never the catch-all, never "no user" for a wrong password.
        QVERIFY2(!r.output.contains(QLatin1String("An unexpected error occurred")), qPrintable(r.output));
        QVERIFY2(!r.output.contains(QLatin1String("didn't provide a user")), qPrintable(r.output));
        QVERIFY(driver.localEntries().isEmpty());
    }

    void httpsToHttpRedirectIsRefused()
    {
        QTemporaryDir certificates;
        const auto tls = DevServer::TestCertificates::generate(certificates.path());
        QVERIFY2(tls.isValid(), qPrintable(tls.error));
        HostileServer server(QStringLiteral("redirect-to-http"),
            {QStringLiteral("--tls-cert"), tls.serverCertificateFile, QStringLiteral("--tls-key"), tls.serverKeyFile});
        QVERIFY(server.port);
        Driver driver;
        const DriverResult r = driver.run(server.url(QStringLiteral("https")), {QStringLiteral("--trust-certificate"), tls.caCertificateFile});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(errorLines(r.output).contains(QStringLiteral("error: The server redirected the request from https to unencrypted http; "
                                                                "the redirect was refused for safety.")),
            qPrintable(r.output));
        // The plain address was never asked.
        const QStringList requests = server.requests();
        QCOMPARE(std::count_if(requests.cbegin(), requests.cend(), [](const QString &request) { return request.startsWith(QLatin1String("PROPFIND ")); }),
            1);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestHostileServerReplies)
#include "test_hostile_server_replies.moc"
