// The tree kept on disk survives a restart with its ids, ETags, checksums and
// times; and the program's command line.

#include "devserverfixture.h"

#include "testutils/testutils.h"

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace DevServerTest;

class TestDevserverDiskAndProgram : public QObject
{
    Q_OBJECT

private slots:
    void treeSurvivesRestart()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString u = QStringLiteral("alice");
        qint64 fileId = 0;
        QByteArray etag;
        QByteArray rootEtag;
        QString appPassword;
        {
            DevServer::ServerModel model(dir.path());
            model.addUser(u, QStringLiteral("pw"));
            appPassword = model.createAppPassword(u);
            QVERIFY(model.mkdir(u, QStringLiteral("docs")).ok());
            QVERIFY(model.putFile(u, QStringLiteral("docs/a b.txt"), "content", 1600000000, "MD5:9a0364b9e99bb480dd25e1f0284c8555").ok());
            QVERIFY(model.putFile(u, QStringLiteral("gone.txt"), "x", 0).ok());
            QVERIFY(model.move(u, QStringLiteral("gone.txt"), QStringLiteral("docs/moved.txt"), false).ok());
            QVERIFY(model.remove(u, QStringLiteral("docs/moved.txt")).ok());
            fileId = model.node(u, QStringLiteral("docs/a b.txt"))->fileId;
            etag = model.node(u, QStringLiteral("docs/a b.txt"))->etag;
            rootEtag = model.node(u, QString())->etag;
        }
        DevServer::ServerModel again(dir.path());
        again.addUser(u, QStringLiteral("pw"));
        const DevServer::Node *n = again.node(u, QStringLiteral("docs/a b.txt"));
        QVERIFY(n);
        QCOMPARE(n->fileId, fileId);
        QCOMPARE(n->etag, etag);
        QCOMPARE(n->checksum, QByteArray("MD5:9a0364b9e99bb480dd25e1f0284c8555"));
        QCOMPARE(n->mtime, 1600000000);
        QCOMPARE(again.readFile(u, n), QByteArray("content"));
        QCOMPARE(again.node(u, QString())->etag, rootEtag);
        QCOMPARE(again.usedBytes(u), 7);
        QVERIFY(!again.node(u, QStringLiteral("docs/moved.txt")));
        // App passwords survive too, stored as hashes only.
        QVERIFY(again.checkCredentials(u, appPassword));
        QFile stored(dir.path() + QStringLiteral("/alice/app-passwords"));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(!stored.readAll().contains(appPassword.toLatin1()));
        QCOMPARE(stored.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        // New items never reuse an id of the stored ones.
        QVERIFY(again.putFile(u, QStringLiteral("new"), "n", 0).ok());
        QVERIFY(again.node(u, QStringLiteral("new"))->fileId > fileId);
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0 << QStringLiteral("--user <name:password>");
        QTest::newRow("no users") << QStringList{QStringLiteral("--port"), QStringLiteral("0")} << 2 << QStringLiteral("no users");
        QTest::newRow("bad port") << QStringList{QStringLiteral("--port"), QStringLiteral("70000"), QStringLiteral("--user"), QStringLiteral("a:b")} << 2
                                  << QStringLiteral("invalid --port \"70000\"");
        QTest::newRow("bad user") << QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--user"), QStringLiteral("nopassword")} << 2
                                  << QStringLiteral("invalid user");
        QTest::newRow("half tls") << QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--user"), QStringLiteral("a:b"),
            QStringLiteral("--tls-cert"), QStringLiteral("x.pem")} << 2 << QStringLiteral("--tls-cert and --tls-key go together");
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(TestUtils::binaryDir() + QStringLiteral("/halvik-devserver"), arguments);
        QVERIFY(p.waitForFinished(20000));
        const QString text = QString::fromLocal8Bit(p.readAll());
        QCOMPARE(p.exitCode(), exitCode);
        QVERIFY2(text.contains(output), qPrintable(text));
        // A password given on the command line is never echoed.
        QVERIFY(!text.contains(QStringLiteral("a:b")));
    }

    void programServesFromItsDataFolder()
    {
        QTemporaryDir dir;
        QProcess p;
        p.start(TestUtils::binaryDir() + QStringLiteral("/halvik-devserver"),
            {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"), dir.path(), QStringLiteral("--user"), QStringLiteral("carol:pw")});
        QVERIFY(p.waitForReadyRead(20000));
        const QByteArray banner = p.readLine();
        const QByteArray base = banner.mid(banner.indexOf("http://")).split(' ').first();
        QVERIFY2(base.startsWith("http://127.0.0.1:"), banner.constData());
        QNetworkAccessManager nam;
        const QUrl file(QString::fromLatin1(base) + QStringLiteral("/remote.php/dav/files/carol/hello.txt"));
        QCOMPARE(send(nam, "PUT", file, {{"Authorization", basic("carol", "pw")}}, "hi").status, 201);
        QCOMPARE(send(nam, "GET", file, {{"Authorization", basic("carol", "pw")}}).body, QByteArray("hi"));
        QVERIFY(QFile::exists(dir.path() + QStringLiteral("/carol/files/hello.txt")));
        p.terminate();
        QVERIFY(p.waitForFinished(10000));
    }
};

QTEST_GUILESS_MAIN(TestDevserverDiskAndProgram)
#include "test_devserver_disk_and_program.moc"
