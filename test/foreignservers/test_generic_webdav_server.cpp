// The sync driver against a generic WebDAV server: Apache's mod_dav from
// Debian, started on loopback for the test. It answers the listings, but has
// no file ids and no permissions: the run names what is missing and stops
// before anything is transferred, so that nothing is uploaded that a later
// run could not tell apart, and no folder of the user changes.

#include "foreignserverfixture.h"
#include "testutils/testmain.h"

#include <QtCore/QDirIterator>
#include <QtTest/QTest>

using namespace ForeignServerTest;

namespace {

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QStringList tree(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        entries.append(it.next().mid(root.size() + 1));
    }
    entries.sort();
    return entries;
}

}

class TestGenericWebdavServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo::exists(driverPath()), qPrintable(driverPath() + QStringLiteral(" is missing (set HALVIK_BINARY_DIR)")));
    }

    void plainWebDavServerIsNotSynced()
    {
        ApacheWebDav server;
        writeFile(server.davDir + QStringLiteral("/theirs.txt"), "on the server\n");
        writeFile(server.davDir + QStringLiteral("/theirs/inside.txt"), "also on the server\n");
        QVERIFY2(server.start(), qPrintable(server.error));
        const QStringList serverTree = tree(server.davDir);

        Driver driver;
        writeFile(driver.local + QStringLiteral("mine.txt"), "the user's file\n");
        writeFile(driver.local + QStringLiteral("mine/inside.txt"), "the user's other file\n");

        // The next run sees the same server: it must not meet anything the
        // first one uploaded without an id. A server that cannot be used
        // ends the run with exit code 2.
        for (int run = 1; run <= 2; ++run) {
            const DriverResult r = driver.run(server.url());
            QCOMPARE(r.exitCode, 2);
            QVERIFY2(r.output.contains(QStringLiteral("error: The server's listing has no file ids and permissions: it is a plain WebDAV "
                                                      "server, not a Brimvale server, and cannot be synced safely. Nothing was synced.")),
                qPrintable(r.output));
            QVERIFY2(!r.output.contains(QLatin1String("An unexpected error occurred")), qPrintable(r.output));
            QCOMPARE(tree(server.davDir), serverTree);
            QCOMPARE(driver.localEntries(), (QStringList{QStringLiteral("mine"), QStringLiteral("mine.txt"), QStringLiteral("mine/inside.txt")}));
            QVERIFY(QFileInfo(driver.local + QStringLiteral("mine")).permissions().testFlag(QFileDevice::WriteOwner));
        }
    }

    void serverWithoutStatusIsNotABrimvaleServer()
    {
        ApacheWebDav server;
        QVERIFY2(server.start(), qPrintable(server.error));
        Driver driver;
        const QString url = server.url() + QStringLiteral("/elsewhere");
        const DriverResult r = driver.run(url);
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.output.contains(QStringLiteral("halvik-syncdriver: the server at %1 is not a Brimvale server: its status.php answered "
                                                  "HTTP 404")
                                       .arg(url)),
            qPrintable(r.output));
        QVERIFY(driver.localEntries().isEmpty());
    }
};

HALVIK_TEST_GUILESS_MAIN(TestGenericWebdavServer)
#include "test_generic_webdav_server.moc"
