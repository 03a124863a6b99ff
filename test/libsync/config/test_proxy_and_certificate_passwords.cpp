// Proxy settings and the client-certificate password: the passwords live in
// the system keychain (a real gnome-keyring in the test session), never in
// the settings file.
#include "libsync/config/configfile.h"
#include "testutils/keychain.h"
#include "testutils/testmain.h"

#include <QtCore/QEventLoop>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <qt6keychain/keychain.h>

using namespace FRW;

namespace {
// Decodes as UTF-8, the encoding the accented password needs. The returned string alone does not
// say why a read gave nothing, so a caller that must tell a missing entry from an empty one passes
// `error`.
QString readKeychain(const QString &key, QKeychain::Error *error = nullptr)
{
    QByteArray data;
    const QKeychain::Error result = TestUtils::Keychain::read(key, &data);
    if (error)
        *error = result;
    return QString::fromUtf8(data);
}
}

// Qt Test runs the slots in the order they are declared, over one settings file and one keychain
// that carry values from test to test. The pattern is to act through ConfigFile, then look behind
// it: at the file through file() or its raw bytes, and at the keychain through readKeychain().
class TestProxyAndCertificatePasswords : public QObject
{
    Q_OBJECT
    QTemporaryDir _dir;

    // Opens a new object per call. Used as a temporary, it writes its changes out when it is
    // destroyed at the end of the statement.
    std::unique_ptr<QSettings> file() { return std::make_unique<QSettings>(ConfigFile().configFile(), QSettings::IniFormat); }

private slots:
    void initTestCase()
    {
        // Has to come before the first ConfigFile, so that the tests work in the temporary
        // directory.
        QVERIFY(ConfigFile::setConfDir(_dir.path()));
    }

    void legacyPasswordMovesToKeychain()
    {
        // The accented letter takes two bytes in UTF-8, c3 a9, so decoding the Base64 result as
        // Latin-1 would give two characters and fail the comparison.
        file()->setValue(QStringLiteral("Proxy/pass"), QByteArray("s3cr\xc3\xa9t").toBase64());
        ConfigFile cfg;
        QCOMPARE(cfg.proxyPassword(), QStringLiteral("s3cr\u00e9t"));
        // Reading the password has a side effect: the old key is gone from the file afterwards.
        QVERIFY(!file()->contains(QStringLiteral("Proxy/pass")));
        QCOMPARE(readKeychain(QStringLiteral("HalvikVudav_proxy-password")), QStringLiteral("s3cr\u00e9t"));
        // The next read comes from the keychain.
        QCOMPARE(cfg.proxyPassword(), QStringLiteral("s3cr\u00e9t"));
    }

    void settingAProxy()
    {
        ConfigFile cfg;
        cfg.setProxyType(3, QStringLiteral("proxy.local"), 3128, true, QStringLiteral("alice"), QStringLiteral("pw-1"));
        QCOMPARE(cfg.proxyType(), 3);
        QCOMPARE(cfg.proxyHostName(), QStringLiteral("proxy.local"));
        QCOMPARE(cfg.proxyPort(), 3128);
        QVERIFY(cfg.proxyNeedsAuth());
        QCOMPARE(cfg.proxyUser(), QStringLiteral("alice"));
        QCOMPARE(cfg.proxyPassword(), QStringLiteral("pw-1"));
        QVERIFY(!file()->contains(QStringLiteral("Proxy/pass")));
        QFile raw(cfg.configFile());
        QVERIFY(raw.open(QIODevice::ReadOnly));
        // Searching the raw bytes finds the plain text under whatever key it was written; the
        // check on `Proxy/pass` covers an encoded copy at the old place.
        QVERIFY(!raw.readAll().contains("pw-1"));

        // No proxy: only the type changes.
        cfg.setProxyType(2, QStringLiteral("other"), 1, false, QStringLiteral("bob"), QString());
        QCOMPARE(cfg.proxyType(), 2);
        QCOMPARE(cfg.proxyHostName(), QStringLiteral("proxy.local"));
        QCOMPARE(cfg.proxyUser(), QStringLiteral("alice"));
        // The empty password passed with type 2 is ignored like the other arguments, whereas with
        // type 1 below it deletes.
        QCOMPARE(cfg.proxyPassword(), QStringLiteral("pw-1"));

        // An empty password removes the keychain entry.
        cfg.setProxyType(1, QStringLiteral("socks.local"), 1080, false, QString(), QString());
        QKeychain::Error error = QKeychain::NoError;
        readKeychain(QStringLiteral("HalvikVudav_proxy-password"), &error);
        // Tells a deleted entry from one that holds an empty string, which proxyPassword() would
        // show alike.
        QCOMPARE(error, QKeychain::EntryNotFound);
        QCOMPARE(cfg.proxyPassword(), QString());
    }

    void certificatePasswordNeverInFile()
    {
        ConfigFile cfg;
        cfg.setCertificatePath(QStringLiteral("/certs/me.p12"));
        cfg.setCertificatePasswd(QStringLiteral("cert-pw"));
        QCOMPARE(cfg.certificatePath(), QStringLiteral("/certs/me.p12"));
        QCOMPARE(cfg.certificatePasswd(), QStringLiteral("cert-pw"));
        QFile raw(cfg.configFile());
        QVERIFY(raw.open(QIODevice::ReadOnly));
        QVERIFY(!raw.readAll().contains("cert-pw"));

        // One left in the file by an older client moves to the keychain.
        file()->setValue(QStringLiteral("HalvikVudav/http_certificatePasswd"), QStringLiteral("old-pw"));
        // The value in the file wins, although the keychain still holds `cert-pw` from the setter
        // above.
        QCOMPARE(cfg.certificatePasswd(), QStringLiteral("old-pw"));
        QVERIFY(!file()->contains(QStringLiteral("HalvikVudav/http_certificatePasswd")));
        // With the key gone from the file, this read shows that the old value replaced `cert-pw`
        // in the keychain.
        QCOMPARE(cfg.certificatePasswd(), QStringLiteral("old-pw"));
        cfg.setCertificatePasswd(QString());
        QCOMPARE(cfg.certificatePasswd(), QString());
    }
};

// The class has Q_OBJECT inside a .cpp file, so the moc output has to be included below it.
HALVIK_TEST_GUILESS_MAIN(TestProxyAndCertificatePasswords)
#include "test_proxy_and_certificate_passwords.moc"
