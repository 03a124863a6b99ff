// The cookie file of an account (format, which cookies are written and read,
// owner-only permissions) and the process-wide proxy from the settings file.
#include "libsync/account/clientproxy.h"
#include "libsync/config/configfile.h"
#include "libsync/account/cookiejar.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QDataStream>
#include <QtCore/QFile>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

#include <sys/stat.h>

using namespace FRW;

namespace {
// Without a valid expires the cookie gets no expiration date, which makes it a session cookie. The
// value follows from the name, so "kept" carries "value-kept", while domain and path are the same
// throughout.
QNetworkCookie cookie(const QByteArray &name, const QDateTime &expires = QDateTime())
{
    QNetworkCookie c(name, "value-" + name);
    c.setDomain(QStringLiteral("s.example"));
    c.setPath(QStringLiteral("/"));
    if (expires.isValid()) {
        c.setExpirationDate(expires);
    }
    return c;
}

// Builds the bytes a cookie file should hold: two 32-bit numbers, then the entries, which
// QDataStream writes as a length followed by the bytes. Version 23 with no entries gives the eight
// bytes 00 00 00 17 00 00 00 00. The count is passed apart from the entries so that a test can let
// the two disagree.
QByteArray cookieFile(quint32 version, quint32 count, const QList<QByteArray> &entries)
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    stream << version << count;
    for (const auto &entry : entries) {
        stream << entry;
    }
    return data;
}
}

// Qt Test runs the slots in the order they are declared, and they share the temporary directory,
// the stored settings and the process-wide proxy. Moving or adding a slot that stores proxy
// settings can therefore change what a later one finds.
class TestCookieJarAndProxy : public QObject
{
    Q_OBJECT
    QTemporaryDir _dir;

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(_dir.path()));
    }

    void savedFileHoldsPersistentCookiesOnly()
    {
        const QDateTime tomorrow = QDateTime::currentDateTimeUtc().addDays(1);
        CookieJar jar;
        // One cookie without an expiry, one valid until tomorrow and one that ran out five seconds
        // ago; the file is expected to hold the middle one alone.
        jar.setAllCookies({cookie("session"), cookie("kept", tomorrow), cookie("expired", QDateTime::currentDateTimeUtc().addSecs(-5))});
        // Neither sub nor dir exists in the fresh temporary directory, so save has to create the
        // folders for the open below to succeed.
        const QString path = _dir.filePath(QStringLiteral("sub/dir/cookies1.db"));
        QVERIFY(jar.save(path));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray data = file.readAll();
        // The raw form must be Full: it includes the expiration date, without which the cookie
        // would come back as a session cookie. Using the same tomorrow value on both sides keeps
        // the byte comparison exact.
        QCOMPARE(data, cookieFile(23, 1, {cookie("kept", tomorrow).toRawForm(QNetworkCookie::Full)}));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // The mask drops the file type bits, leaving 0600: read and write for the owner, nothing
        // for group and others.
        QCOMPARE(st.st_mode & 0777, 0600u);

        CookieJar restored;
        QVERIFY(restored.restore(path));
        QCOMPARE(restored.allCookies().size(), 1);
        QCOMPARE(restored.allCookies().first().name(), QByteArray("kept"));

        CookieJar sessionOnly;
        sessionOnly.setAllCookies({cookie("s1"), cookie("s2")});
        // Saving to the same path must replace the old content. With nothing to keep, the result
        // is a bare header with count 0 and not the earlier "kept" entry.
        QVERIFY(sessionOnly.save(path));
        QVERIFY(file.seek(0));
        // Opens the path anew, because the earlier handle could still refer to the previous file
        // if saving swaps the file for another.
        QFile again(path);
        QVERIFY(again.open(QIODevice::ReadOnly));
        QCOMPARE(again.readAll(), cookieFile(23, 0, {}));
    }

    void restoreEdgeCases()
    {
        const QDateTime tomorrow = QDateTime::currentDateTimeUtc().addDays(1);
        const QByteArray a = cookie("a", tomorrow).toRawForm(QNetworkCookie::Full);
        const QByteArray b = cookie("b", tomorrow).toRawForm(QNetworkCookie::Full);
        const QByteArray gone = cookie("gone", QDateTime::currentDateTimeUtc().addSecs(-1)).toRawForm(QNetworkCookie::Full);
        const QString path = _dir.filePath(QStringLiteral("edge.db"));
        // The file is closed when the lambda returns, so its content is on disk before restore
        // reads it. A failing QVERIFY in here leaves the lambda, not the test.
        auto write = [&](const QByteArray &data) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(data);
        };

        // One jar goes through all the steps, so they also show that a restore replaces what the
        // jar held before: two cookies, then none, then one.
        CookieJar jar;
        QVERIFY(!jar.restore(_dir.filePath(QStringLiteral("missing.db"))));

        // A count larger than the entries present keeps what was read.
        write(cookieFile(23, 5, {a, b}));
        QVERIFY(jar.restore(path));
        QCOMPARE(jar.allCookies().size(), 2);

        // Another version empties the jar and still succeeds.
        write(cookieFile(22, 1, {a}));
        QVERIFY(jar.restore(path));
        QVERIFY(jar.allCookies().isEmpty());

        // An entry that expired since it was saved is not restored; a broken one is reported.
        write(cookieFile(23, 3, {gone, QByteArray("\x01\x02"), a}));
        // The broken entry still has a correct length in front of it, so reading can step over its
        // two bytes and reach "a" behind it.
        QVERIFY(jar.restore(path));
        QCOMPARE(jar.allCookies().size(), 1);
        QCOMPARE(jar.allCookies().first().name(), QByteArray("a"));
    }

    void sessionCookiesCleared()
    {
        CookieJar jar;
        jar.setAllCookies({cookie("session"), cookie("kept", QDateTime::currentDateTimeUtc().addDays(1))});
        jar.clearSessionCookies();
        QCOMPARE(jar.allCookies().size(), 1);
        QVERIFY(!jar.allCookies().first().isSessionCookie());
    }

    void setCookiesFromUrl()
    {
        CookieJar jar;
        QSignalSpy spy(&jar, &CookieJar::newCookiesForUrl);
        // The cookie's domain does not match the host of the URL, so it is refused, and no signal
        // goes out for a call that stored nothing.
        QNetworkCookie foreign("f", "v");
        foreign.setDomain(QStringLiteral("other.example"));
        QVERIFY(!jar.setCookiesFromUrl({foreign}, QUrl(QStringLiteral("https://s.example/"))));
        QCOMPARE(spy.count(), 0);
        // This cookie names neither domain nor path, so both come from the URL. The path becomes
        // /, which also covers /x in the look-up below.
        QVERIFY(jar.setCookiesFromUrl({QNetworkCookie("sid", "1")}, QUrl(QStringLiteral("https://s.example/"))));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(jar.cookiesForUrl(QUrl(QStringLiteral("https://s.example/x"))).size(), 1);
    }

    void proxyTexts_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "DefaultProxy";
        QTest::newRow("1") << 1 << "Socks5Proxy";
        QTest::newRow("2") << 2 << "NoProxy";
        QTest::newRow("3") << 3 << "HttpProxy";
        QTest::newRow("4") << 4 << "HttpCachingProxy";
        QTest::newRow("5") << 5 << "FtpCachingProxy";
        // 9 lies outside the proxy types 0 to 5 and falls back to the text for no proxy.
        QTest::newRow("9") << 9 << "NoProxy";
    }

    void proxyTexts()
    {
        QFETCH(int, type);
        QTEST(QString::fromLatin1(ClientProxy::proxyTypeToCStr(QNetworkProxy::ProxyType(type))), "text");
        // The printed form leaves out user and password, so it can go into a log.
        QCOMPARE(ClientProxy::printQNetworkProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("h"), 1080, QStringLiteral("u"), QStringLiteral("pw"))),
            QStringLiteral("Socks5Proxy://h:1080"));
    }

    void applicationProxyFromSettings()
    {
        // Holds as long as no earlier slot has stored a proxy type in the shared configuration.
        QVERIFY(ClientProxy::isUsingSystemDefault());
        ConfigFile cfg;
        cfg.setProxyType(QNetworkProxy::HttpProxy, QStringLiteral("proxy"), 8080, true, QStringLiteral("user"), QStringLiteral("secret"));
        QVERIFY(!ClientProxy::isUsingSystemDefault());

        // Has to exist before the set-up call, whose messages are checked below.
        TestUtils::MessageCollector log;
        ClientProxy().setupQtProxyFromConfig();
        const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
        QCOMPARE(proxy.type(), QNetworkProxy::HttpProxy);
        QCOMPARE(proxy.hostName(), QStringLiteral("proxy"));
        QCOMPARE(proxy.port(), quint16(8080));
        QCOMPARE(proxy.user(), QStringLiteral("user"));
        QCOMPARE(proxy.password(), QStringLiteral("secret"));
        QVERIFY(log.contains(QStringLiteral("Set proxy configuration to HTTP")));
        QVERIFY(log.contains(QStringLiteral("HttpProxy://proxy:8080")));
        QVERIFY(!log.messages().join(QLatin1Char('\n')).contains(QStringLiteral("secret")));

        // An unsupported type leaves the application proxy as it is.
        QSettings(cfg.configFile(), QSettings::IniFormat).setValue(QLatin1String(ClientProxy::proxyTypeC), 4);
        // The 4 was written straight into the settings file; the host staying "proxy" shows that
        // the earlier set-up was kept.
        ClientProxy().setupQtProxyFromConfig();
        QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QStringLiteral("proxy"));

        cfg.setProxyType(QNetworkProxy::NoProxy);
        ClientProxy().setupQtProxyFromConfig();
        QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
    }

    void legacyProxyKeys()
    {
        const QString legacyPath = _dir.filePath(QStringLiteral("legacy.cfg"));
        {
            // The inner scope destroys this object, which writes the file before it is opened a
            // second time.
            QSettings legacy(legacyPath, QSettings::IniFormat);
            legacy.setValue(QStringLiteral("Proxy/host"), QStringLiteral("ignored"));
        }
        QSettings legacy(legacyPath, QSettings::IniFormat);
        ConfigFile cfg;
        // The slot before this one left settings behind, so the comparison is against the current
        // values and not against defaults.
        const QString hostBefore = cfg.proxyHostName();
        const int typeBefore = cfg.proxyType();
        // The legacy file has a host but no type, and without a type nothing is taken over, not
        // even that host.
        ClientProxy().saveProxyConfigurationFromSettings(legacy);
        QCOMPARE(cfg.proxyHostName(), hostBefore);
        QCOMPARE(cfg.proxyType(), typeBefore);

        legacy.setValue(QStringLiteral("Proxy/type"), 1);
        legacy.setValue(QStringLiteral("Proxy/host"), QStringLiteral("socks.local"));
        legacy.setValue(QStringLiteral("Proxy/port"), 1080);
        ClientProxy().saveProxyConfigurationFromSettings(legacy);
        QCOMPARE(cfg.proxyType(), 1);
        QCOMPARE(cfg.proxyHostName(), QStringLiteral("socks.local"));

        // An unrelated key, planted to show that the clean-up removes the proxy entries and leaves
        // the rest of the file.
        QSettings(cfg.configFile(), QSettings::IniFormat).setValue(QStringLiteral("General/other"), 5);
        ClientProxy().cleanupGlobalNetworkConfiguration();
        QSettings after(cfg.configFile(), QSettings::IniFormat);
        QVERIFY(!after.contains(QStringLiteral("Proxy/type")));
        QVERIFY(!after.contains(QStringLiteral("Proxy/host")));
        QCOMPARE(after.value(QStringLiteral("General/other")).toInt(), 5);
    }

    void systemProxyLookup()
    {
        // Starts as an HTTP proxy without a host, a value the final check rejects, so an untouched
        // result cannot pass for an answer.
        QNetworkProxy result(QNetworkProxy::HttpProxy);
        QObject receiver;
        bool called = false;
        // The look-up runs on the pool and answers on the receiver's thread.
        auto *runnable = new SystemProxyRunnable(QUrl(QStringLiteral("http://127.0.0.1/")));
        // The connection must be in place before the runnable starts, or a quick answer could be
        // missed. As the lambda runs on this thread, result and called need no lock.
        QObject::connect(runnable, &SystemProxyRunnable::systemProxyLookedUp, &receiver, [&](const QNetworkProxy &proxy) {
            result = proxy;
            called = true;
        });
        QThreadPool::globalInstance()->start(runnable);
        // The waiting macro runs the event loop, which the queued answer needs in order to be
        // delivered.
        QTRY_VERIFY(called);
        QVERIFY(result.type() != QNetworkProxy::HttpProxy || !result.hostName().isEmpty());
    }
};

HALVIK_TEST_GUILESS_MAIN(TestCookieJarAndProxy)
#include "test_cookie_jar_and_proxy.moc"
