// Names cross between the system's UTF-8 and the UTF-16 of the Windows calls:
// the one conversion of the layer, and the user name and home folder read
// through it for a user whose name and home are not ASCII.
#include "platform/unicode_p.h"
#include "testutils/testmain.h"

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <unistd.h>

class TestUnicodeNames : public QObject
{
    Q_OBJECT

private slots:
    void conversion_data()
    {
        QTest::addColumn<QByteArray>("utf8");
        QTest::addColumn<QString>("wide");
        QTest::addColumn<QByteArray>("backToUtf8");
        const QByteArray same;
        QTest::newRow("ascii") << QByteArray("plain.txt") << QStringLiteral("plain.txt") << same;
        QTest::newRow("empty") << QByteArray("") << QString() << same;
        QTest::newRow("ascii, then other at the end") << QByteArray("/tmp/folder/plain \xc3\xab") << QString::fromUtf8("/tmp/folder/plain ë") << same;
        QTest::newRow("two, three and four bytes") << QByteArray("Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80")
                                                   << QString::fromUtf8("Zoë 日本 😀") << same;
        QTest::newRow("stray continuation byte") << QByteArray("a\x80" "b") << QString::fromUtf16(u"a\uFFFDb") << QByteArray("a\xef\xbf\xbd" "b");
        QTest::newRow("cut-short sequence") << QByteArray("a\xe6\x97") << QString::fromUtf16(u"a\uFFFD\uFFFD")
                                            << QByteArray("a\xef\xbf\xbd\xef\xbf\xbd");
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << QString::fromUtf16(u"\uFFFD\uFFFD") << QByteArray("\xef\xbf\xbd\xef\xbf\xbd");
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80") << QString::fromUtf16(u"\uFFFD\uFFFD\uFFFD")
                                           << QByteArray("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    }
    void conversion()
    {
        QFETCH(QByteArray, utf8);
        QFETCH(QString, wide);
        QFETCH(QByteArray, backToUtf8);
        const std::u16string converted = platform::wideFromUtf8(std::string_view(utf8.constData(), size_t(utf8.size())));
        QCOMPARE(QString::fromStdU16String(converted), wide);
        const std::string back = platform::utf8FromWide(converted);
        QCOMPARE(QByteArray::fromStdString(back), backToUtf8.isNull() ? utf8 : backToUtf8);
    }

    void halfASurrogatePairIsReplaced()
    {
        QCOMPARE(QByteArray::fromStdString(platform::utf8FromWide(u"a\xD83D" "b")), QByteArray("a\xef\xbf\xbd" "b"));
        QCOMPARE(QByteArray::fromStdString(platform::utf8FromWide(u"\xDE00")), QByteArray("\xef\xbf\xbd"));
    }

    // The user database says who the user is (made up through nss_wrapper for
    // the helper process): the name and a data folder outside ASCII (the
    // Links folder in it) come back as typed, not as their UTF-8 bytes read
    // one by one.
    void userNameAndHomeFolderOutsideAscii()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString name = QString::fromUtf8("zoë-ærø");
        const QString home = dir.path() + QString::fromUtf8("/Hjem Zoë 日本");
        QVERIFY(QDir().mkpath(home));
        QFile passwd(dir.filePath(QStringLiteral("passwd")));
        QVERIFY(passwd.open(QIODevice::WriteOnly));
        passwd.write(QStringLiteral("%1:x:%2:%3:Zoe:%4:/bin/sh\n").arg(name).arg(getuid()).arg(getgid()).arg(home).toUtf8());
        passwd.close();
        QFile group(dir.filePath(QStringLiteral("group")));
        QVERIFY(group.open(QIODevice::WriteOnly));
        group.write(QStringLiteral("users:x:%1:\n").arg(getgid()).toUtf8());
        group.close();

        QProcess helper;
        auto env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("HOME")); // the user comes from the user database
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(HALVIK_NSS_WRAPPER_LIBRARY));
        env.insert(QStringLiteral("NSS_WRAPPER_PASSWD"), passwd.fileName());
        env.insert(QStringLiteral("NSS_WRAPPER_GROUP"), group.fileName());
        helper.setProcessEnvironment(env);
        helper.start(QCoreApplication::applicationDirPath() + QStringLiteral("/platform_user_names_helper"), {});
        QVERIFY(helper.waitForFinished(60000));
        QCOMPARE(helper.exitCode(), 0);
        const QStringList lines = QString::fromUtf8(helper.readAllStandardOutput()).split(QLatin1Char('\n'));
        QCOMPARE(lines.value(0), name);
        const QString links = home + QStringLiteral("/.local/share/Halvik Zizir/Links");
        QCOMPARE(lines.value(1), QString(links).replace(QLatin1Char('/'), QLatin1Char('\\')));
        QVERIFY(QFileInfo(links).isDir());
    }
};

HALVIK_TEST_GUILESS_MAIN(TestUnicodeNames)
#include "test_unicode_names.moc"
