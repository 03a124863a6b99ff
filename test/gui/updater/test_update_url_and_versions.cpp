// The update-check URL and its eleven query items, version numbers as the
// update server's texts are compared, the reply document, and the one
// updater of the process.

#include "gui/updater/frupdater.h"
#include "gui/updater/updateinfo.h"
#include "gui/updater/updater.h"

#include "libsync/config/configfile.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QSysInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrlQuery>
#include <QtTest/QTest>

using namespace FRW;

// Needs no server: the static functions of Updater and UpdateInfo::parseString() are called
// directly and their results compared. Tests steer the update URL through setBaseUrlForTesting(),
// which is shared by the whole process and taken back in cleanup(). The last test creates the one
// updater of the process.
class TestUpdateUrlAndVersions : public QObject
{
    Q_OBJECT

    QTemporaryDir _config;

private Q_SLOTS:
    // Points the configuration to a temporary directory before anything reads it, so the user's
    // own settings neither influence the channel nor get changed.
    void initTestCase() { QVERIFY(ConfigFile::setConfDir(_config.path())); }
    // Runs after each test and data row, also after a failed one. Without it,
    // builtInBaseUrlIsHttpsUpdateEndpoint() would see the address of an earlier test.
    void cleanup() { Updater::setBaseUrlForTesting(QUrl()); }

    // The base address brings its own query, "old=1", which must be gone from the result. Scheme,
    // host, port and path have to survive unchanged.
    void queryHasElevenItemsInOrderAndReplacesTheBaseQuery()
    {
        Updater::setBaseUrlForTesting(QUrl(QStringLiteral("https://updates.example:8443/update/?old=1")));
        const QUrl url = Updater::updateUrl();
        QCOMPARE(url.scheme(), QStringLiteral("https"));
        QCOMPARE(url.host(), QStringLiteral("updates.example"));
        QCOMPARE(url.port(), 8443);
        QCOMPARE(url.path(), QStringLiteral("/update/"));

        // The list is compared element by element, so the order counts as well as the values. The
        // system details are taken from QSysInfo here too, which keeps the test independent of the
        // machine.
        const QList<QPair<QString, QString>> expected = {
            {QStringLiteral("version"), QStringLiteral("34.0.0.0")},
            {QStringLiteral("platform"), QStringLiteral("win32")},
            {QStringLiteral("osRelease"), QSysInfo::productType()},
            {QStringLiteral("osVersion"), QSysInfo::productVersion()},
            {QStringLiteral("kernelVersion"), QSysInfo::kernelVersion()},
            {QStringLiteral("oem"), QStringLiteral("HalvikVudav")},
            {QStringLiteral("buildArch"), QSysInfo::buildCpuArchitecture()},
            {QStringLiteral("currentArch"), QSysInfo::currentCpuArchitecture()},
            {QStringLiteral("versionsuffix"), QStringLiteral("beta4")},
            {QStringLiteral("channel"), ConfigFile().currentUpdateChannel()},
            {QStringLiteral("msi"), QStringLiteral("true")},
        };
        // Values such as a kernel version may hold characters that are percent-encoded in the URL.
        // Decoding them fully makes them comparable with the raw texts above.
        QCOMPARE(QUrlQuery(url).queryItems(QUrl::FullyDecoded), expected);
        QCOMPARE(ConfigFile().currentUpdateChannel(), QStringLiteral("stable"));
        // Without the "msi" item: it is added by the URL only.
        QCOMPARE(Updater::updateQuery().queryItems().size(), 10);
    }

    // A base address with the host "." and one that QUrl cannot parse both switch the update check
    // off: updateUrl() is then empty, with no query added.
    void disabledBuildsGiveNoUrl_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("empty");
        QTest::newRow("host .") << "https://./update/" << true;
        // The blank in the host and the port that is not a number make this invalid even in
        // tolerant mode.
        QTest::newRow("invalid") << "https://exa mple.com:notaport/update/" << true;
    }

    void disabledBuildsGiveNoUrl()
    {
        QFETCH(QString, base);
        QFETCH(bool, empty);
        Updater::setBaseUrlForTesting(QUrl(base, QUrl::TolerantMode));
        QCOMPARE(Updater::updateUrl().isEmpty(), empty);
    }

    void builtInBaseUrlIsHttpsUpdateEndpoint()
    {
        const QUrl base = Updater::baseUrl();
        QCOMPARE(base.scheme(), QStringLiteral("https"));
        QCOMPARE(base.path(), QStringLiteral("/update/"));
    }

    // The parts are packed into one 64-bit number with the first part from bit 56 up and the
    // second from bit 48. Parsing does not fail: it stops at the first text that is not a number,
    // and the parts not reached count as 0.
    void parsesVersionTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("number");
        QTest::newRow("empty") << "" << qint64(0);
        QTest::newRow("35") << "35" << Updater::packVersion(35, 0, 0, 0);
        QTest::newRow("35.1-rc2") << "35.1-rc2" << Updater::packVersion(35, 1, 0, 0);
        QTest::newRow("abc") << "abc" << qint64(0);
        // 512 at bit 48 is the same as 2 at bit 56. Combined with the 1 already there this gives
        // 3, so parts above 255 change the part before them.
        QTest::newRow("1.512 spills into major") << "1.512" << Updater::packVersion(3, 0, 0, 0);
        // The parts are combined bit by bit, not added. A part of -1 has all bits set and covers
        // the others, so the whole number becomes -1.
        QTest::newRow("34.0.0.-1") << "34.0.0.-1" << qint64(-1);
        QTest::newRow("blanks before numbers") << " 35. 2" << Updater::packVersion(35, 2, 0, 0);
        // Blanks are skipped in front of a number, but a dot has to follow the number directly.
        // Reading ends after 35 here, and the 2 is lost.
        QTest::newRow("no blank before a dot") << "35 .2" << Updater::packVersion(35, 0, 0, 0);
        QTest::newRow("five parts") << "1.2.3.4.5" << Updater::packVersion(1, 2, 3, 4);
        QTest::newRow("beyond 32 bits is clamped") << "99999999999" << Updater::packVersion(2147483647, 0, 0, 0);
    }

    void parsesVersionTexts()
    {
        QFETCH(QString, text);
        QFETCH(qint64, number);
        QCOMPARE(Updater::parseVersionNumber(text), number);
    }

    void comparesWithTheRunningClient()
    {
        QCOMPARE(Updater::currentVersionNumber(), qint64(34) << 56);
        QCOMPARE(Updater::clientVersionText(), QStringLiteral("34.0.0.0"));
        QVERIFY(!(Updater::parseVersionNumber(QStringLiteral("34.0.0.0")) > Updater::currentVersionNumber()));
        QVERIFY(Updater::parseVersionNumber(QStringLiteral("34.0.0.1")) > Updater::currentVersionNumber());
        // The left side is -1 and the right side 0, so a version with a negative part sorts below
        // even 0.0.0.0.
        QVERIFY(Updater::parseVersionNumber(QStringLiteral("34.0.0.-1")) < Updater::parseVersionNumber(QStringLiteral("0.0.0.0")));
    }

    void readsUpdateDocuments_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("fields"); // version, versionString, web, downloadUrl

        QTest::newRow("all four") << "<ferrowclient><version>35.0.0.0</version><versionstring>Halvik Zizir 35</versionstring>"
                                     "<web>https://h.example/</web><downloadurl>https://h.example/s.exe</downloadurl></ferrowclient>"
                                  << true << QStringList{"35.0.0.0", "Halvik Zizir 35", "https://h.example/", "https://h.example/s.exe"};
        // Missing elements are no error. Parsing succeeds with empty fields, and the caller has to
        // cope with an empty version.
        QTest::newRow("none of them") << "<ferrowclient><other>x</other></ferrowclient>" << true << QStringList{"", "", "", ""};
        QTest::newRow("the last one wins") << "<ferrowclient><version>1</version><version>2</version></ferrowclient>" << true
                                           << QStringList{"2", "", "", ""};
        // Only direct children of the root element are read.
        QTest::newRow("nested one level deeper") << "<ferrowclient><x><version>9</version></x></ferrowclient>" << true
                                                 << QStringList{"", "", "", ""};
        QTest::newRow("names in other case") << "<ferrowclient><Version>9</Version><downloadURL>u</downloadURL></ferrowclient>" << true
                                             << QStringList{"", "", "", ""};
        QTest::newRow("text joined") << "<ferrowclient><web>https://<b>h</b>.example/<!-- c -->x</web></ferrowclient>" << true
                                     << QStringList{"", "", "https://h.example/x", ""};
        QTest::newRow("root Ferrowclient") << "<Ferrowclient><version>9</version></Ferrowclient>" << false << QStringList{"", "", "", ""};
        // The root is compared by its full name, including the prefix, so "a:ferrowclient" is
        // refused although the part after the colon matches.
        QTest::newRow("prefixed root") << "<a:ferrowclient xmlns:a='urn:x'><version>9</version></a:ferrowclient>" << false
                                       << QStringList{"", "", "", ""};
        // A failure leaves no partial result: the 9 read before the wrong end tag does not show up
        // in the record.
        QTest::newRow("not well-formed") << "<ferrowclient><version>9</ferrowclient>" << false << QStringList{"", "", "", ""};
        QTest::newRow("empty") << "" << false << QStringList{"", "", "", ""};
    }

    void readsUpdateDocuments()
    {
        QFETCH(QString, xml);
        QFETCH(bool, ok);
        QFETCH(QStringList, fields);
        // Starts as the opposite of the expected value, so the comparison fails if parseString()
        // does not write to it.
        bool parsed = !ok;
        const UpdateInfo info = UpdateInfo::parseString(xml, &parsed);
        QCOMPARE(parsed, ok);
        QCOMPARE((QStringList{info.version(), info.versionString(), info.web(), info.downloadUrl()}), fields);
    }

    void parseFailuresAreLoggedWithTheirPlace()
    {
        TestUtils::MessageCollector log;
        UpdateInfo::parseString(QStringLiteral("<ferrowclient>\n  <version>9</ferrowclient>"));
        // A logged message can itself contain line breaks. Joining and splitting again gives
        // single lines, however the text was spread over messages.
        const QStringList lines = log.messages().join(QLatin1Char('\n')).split(QLatin1Char('\n'));
        // "<message> at <line>,<column>", the line, a caret under the column, the whole input.
        QVERIFY2(lines.size() >= 4, qPrintable(lines.join(QLatin1Char('|'))));
        // The column is captured and not fixed, so the test does not depend on where exactly the
        // XML parser reports the error.
        const auto place = QRegularExpression(QStringLiteral(" at 2,(\\d+)$")).match(lines.at(0));
        QVERIFY2(place.hasMatch(), qPrintable(lines.at(0)));
        QCOMPARE(lines.at(1), QStringLiteral("  <version>9</ferrowclient>"));
        // Columns count from 1, so the caret has one blank less in front of it than the column
        // says: column 13 gives 12 blanks and then the caret.
        QCOMPARE(lines.at(2), QString(place.captured(1).toInt() - 1, QLatin1Char(' ')) + QLatin1Char('^'));
        QCOMPARE(lines.at(3), QStringLiteral("-><ferrowclient>"));

        log.clear();
        // This document is well-formed and fails only because of its root name, which gives a
        // message of its own without a place.
        UpdateInfo::parseString(QStringLiteral("<Ferrowclient/>"));
        QVERIFY(log.contains(QStringLiteral("Expected 'ferrowclient', got 'Ferrowclient'.")));
    }

    // The case without an updater has to come first, because once instance() has made one it hands
    // out the same object again.
    void processHasOneUpdaterOrNone()
    {
        TestUtils::MessageCollector log;
        Updater::setBaseUrlForTesting(QUrl(QStringLiteral("https://./update/")));
        QVERIFY(!Updater::instance());
        QVERIFY(!Updater::instance());
        // Two calls, two messages: a refused address is not remembered, so instance() looks at the
        // current one again and can succeed after it changes.
        QCOMPARE(log.messages().filter(QStringLiteral("Not a valid updater URL, will not do update check")).size(), 2);

        Updater::setBaseUrlForTesting(QUrl(QStringLiteral("https://updates.example/update/")));
        Updater *first = Updater::instance();
        QVERIFY(qobject_cast<NSISUpdater *>(first));
        QCOMPARE(Updater::instance(), first);
        // Without a parent no object tree deletes the updater, so it is not tied to the lifetime
        // of another object.
        QVERIFY(!first->parent());
    }
};

HALVIK_TEST_MAIN(TestUpdateUrlAndVersions)
#include "test_update_url_and_versions.moc"
