// The branding: names and texts, run-time overrides and their signals, image
// URLs and colour names. None of it needs a program that draws.
#include "libsync/config/theme.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;

// Reaches the protected constructor, for a theme of the test's own.
class InspectableTheme : public BrimvaleTheme
{
public:
    using Theme::themeImagePath;
};

// Checks the branding's fixed texts on the shared Theme::instance(), and the run-time overrides on
// InspectableTheme objects local to a slot. Qt Test runs the private slots one after another in
// one process, so a setter called on the shared instance would still be in force for later slots.
// initialOverrides relies on this: it reads the shared instance and expects the built-in defaults,
// so tests that change something must build their own theme. Signals are counted with spies that
// are attached before the first setter call. colourNames takes its input row by row from
// colourNames_data.
class TestTheme : public QObject
{
    Q_OBJECT

private slots:
    void namesAndFixedTexts()
    {
        Theme *t = Theme::instance();
        QCOMPARE(t->appName(), QStringLiteral("HalvikVudav"));
        QCOMPARE(t->appNameGUI(), QStringLiteral("Halvik Zizir"));
        QCOMPARE(t->configFileName(), QStringLiteral("halvik-vudav.cfg"));
        QCOMPARE(t->defaultClientFolder(), QStringLiteral("HalvikVudav"));
        QCOMPARE(t->version(), QStringLiteral("34.0.0beta4"));
        // The suffix is the tail of the version string, joined to the number without a separator:
        // 34.0.0beta4 gives beta4.
        QCOMPARE(t->versionSuffix(), QStringLiteral("beta4"));
        QVERIFY(t->isBranded());
        QCOMPARE(t->newBigFolderSizeLimit(), qint64(500));
        // The closing slash matters, because the next check expects a page name to be appended to
        // this URL directly.
        QVERIFY(t->helpUrl().startsWith(QStringLiteral("https://")) && t->helpUrl().endsWith(QStringLiteral("/ops/")));
        QCOMPARE(t->conflictHelpUrl(), t->helpUrl() + QStringLiteral("conflicts.html"));
        QVERIFY(t->updateCheckUrl().endsWith(QStringLiteral("/update/")));
        QVERIFY(t->wizardUrlHint().startsWith(QStringLiteral("https://")));
        QCOMPARE(t->about(), QStringLiteral("Halvik Zizir Desktop Client Version 34.0.0beta4"));
        QVERIFY(t->aboutDetails().contains(QStringLiteral("<p>This release was supplied by Halvik Group.</p>")));
        // The link target must end in the full 40-digit hash while the visible text is cut to 6
        // digits. The day may start with a space, because the compiler's __DATE__ pads days below
        // 10 that way, as in "Jan  5 2025".
        QVERIFY(QRegularExpression(QStringLiteral("Built from Git revision <a href=\"[^\"]+/[0-9a-f]{40}\">[0-9a-f]{6}</a> on \\w{3} [ \\d]\\d \\d{4}, \\d\\d:\\d\\d:\\d\\d using Qt "))
                    .match(t->gitSHA1())
                    .hasMatch());
        QVERIFY(t->aboutInfo().contains(QStringLiteral("Using virtual files plugin: ")));
    }

    void versionSwitchOutput()
    {
        const QStringList lines = Theme::instance()->versionSwitchOutput(QStringLiteral("xcb")).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 7); // six lines, each ended by a line feed
        QCOMPARE(lines.at(0), QStringLiteral("HalvikVudav version 34.0.0beta4"));
        QVERIFY(lines.at(1).startsWith(QStringLiteral("Git revision ")));
        // qVersion() is the Qt loaded at run time and QT_VERSION_STR the one compiled against. The
        // two may differ on one machine, so each has its own place in the line.
        QCOMPARE(lines.at(2), QStringLiteral("Using Qt %1, built against Qt %2").arg(QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR)));
        QCOMPARE(lines.at(3), QStringLiteral("Using Qt platform plugin 'xcb'"));
        QVERIFY(lines.at(4).startsWith(QStringLiteral("Using '")));
        QVERIFY(lines.at(5).startsWith(QStringLiteral("Running on ")));
        // split() keeps empty parts, so the line feed after the sixth line yields an empty seventh
        // element.
        QVERIFY(lines.last().isEmpty());
        // A program that does not draw has no platform plugin to name.
        const QStringList guiless = Theme::instance()->versionSwitchOutput().split(QLatin1Char('\n'));
        // Without a platform name its line is dropped rather than left blank: five lines plus the
        // empty element after the last line feed make 6.
        QCOMPARE(guiless.size(), 6);
        QVERIFY(guiless.filter(QStringLiteral("platform plugin")).isEmpty());
    }

    void statusHeaderTexts()
    {
        Theme *t = Theme::instance();
        QCOMPARE(t->statusHeaderText(SyncResult::Problem), QStringLiteral("Sync was successful but some files were ignored"));
        QCOMPARE(t->statusHeaderText(SyncResult::Undefined), QStringLiteral("Sync status is unknown"));
        QCOMPARE(t->statusHeaderText(SyncResult::Paused), QStringLiteral("Sync is paused"));
        // A status value without a text of its own gives an empty string. QString's comparison
        // treats null and empty as equal, so either one passes.
        QCOMPARE(t->statusHeaderText(SyncResult::Status(10)), QString());
    }

    void initialOverrides()
    {
        Theme *t = Theme::instance();
        // The default branding asks the user for the server.
        QVERIFY(!t->forceOverrideServerUrl());
        QVERIFY(t->overrideServerUrl().isEmpty());
        QVERIFY(!t->multipleOverrideServers());
        QVERIFY(!t->isVfsEnabled());
        QVERIFY(!t->startLoginFlowAutomatically());
        QVERIFY(!t->forceBasicAuth());
        QVERIFY(!t->systrayUseMonoIcons());
    }

    void overrideServerUrl()
    {
        InspectableTheme t;
        QSignalSpy spy(&t, &Theme::overrideServerUrlChanged);
        t.setOverrideServerUrl(QStringLiteral("\"https://a.example\""));
        QCOMPARE(t.overrideServerUrl(), QStringLiteral("https://a.example"));
        QCOMPARE(spy.count(), 1);
        // Quotes are removed before the new value is compared with the old one, so the plain and
        // the quoted spelling of the current URL both count as unchanged and the spy stays at 1.
        t.setOverrideServerUrl(QStringLiteral("https://a.example"));
        t.setOverrideServerUrl(QStringLiteral("\"https://a.example\""));
        QCOMPARE(spy.count(), 1);
        // A quote at one end only is removed too, whether it leads, as here, or trails, as in the
        // next call.
        t.setOverrideServerUrl(QStringLiteral("\"https://b.example"));
        QCOMPARE(t.overrideServerUrl(), QStringLiteral("https://b.example"));
        t.setOverrideServerUrl(QStringLiteral("https://c.example\""));
        QCOMPARE(t.overrideServerUrl(), QStringLiteral("https://c.example"));
        QVERIFY(!t.multipleOverrideServers());

        // A JSON array with a single entry is enough to count as multiple servers, whereas an
        // empty array or a JSON object is not.
        t.setOverrideServerUrl(QStringLiteral("[{\"name\":\"One\",\"url\":\"https://one.example\"}]"));
        QVERIFY(t.multipleOverrideServers());
        t.setOverrideServerUrl(QStringLiteral("[]"));
        QVERIFY(!t.multipleOverrideServers());
        t.setOverrideServerUrl(QStringLiteral("{\"url\":\"x\"}"));
        QVERIFY(!t.multipleOverrideServers());
        // Collecting starts just before the plain URL is set. Such a URL is not JSON, so parsing
        // it logs a message and leaves the multiple-servers flag off.
        TestUtils::MessageCollector log;
        t.setOverrideServerUrl(QStringLiteral("https://plain.example"));
        QVERIFY(!t.multipleOverrideServers());
        QVERIFY(log.contains(QStringLiteral("Parsing array of server urls from APPLICATION_SERVER_URL failed:")));
    }

    void switchSignals()
    {
        InspectableTheme t;
        QSignalSpy force(&t, &Theme::forceOverrideServerUrlChanged);
        QSignalSpy vfs(&t, &Theme::vfsEnabledChanged);
        QSignalSpy login(&t, &Theme::startLoginFlowAutomaticallyChanged);
        QSignalSpy mono(&t, &Theme::systrayUseMonoIconsChanged);
        // The current values emit nothing, changed ones one signal each.
        t.setForceOverrideServerUrl(false);
        t.setVfsEnabled(false);
        t.setStartLoginFlowAutomatically(false);
        // Adding up the three counts works as a check for silence, since a single emission from
        // any of them makes the sum non-zero.
        QCOMPARE(force.count() + vfs.count() + login.count(), 0);
        t.setForceOverrideServerUrl(true);
        t.setVfsEnabled(true);
        t.setStartLoginFlowAutomatically(true);
        QCOMPARE(force.count() + vfs.count() + login.count(), 3);
        // Unlike the three switches above, this setter emits even when the value stays the same:
        // false is already the default, yet two calls give two signals. Receivers must therefore
        // cope with repeats.
        t.setSystrayUseMonoIcons(false);
        t.setSystrayUseMonoIcons(false);
        QCOMPARE(mono.count(), 2);
        t.setForceBasicAuth(true);
        QVERIFY(t.forceBasicAuth());
    }

    void imageUrls()
    {
        Theme *t = Theme::instance();
        QCOMPARE(t->stateOnlineImageSource(), QUrl(QStringLiteral("qrc:/client/theme/colored/state-ok.svg")));
        // The offline state shares its picture with the offline folder, so changing one image
        // alone fails here.
        QCOMPARE(t->stateOfflineImageSource(), t->folderOffline());
        QCOMPARE(t->statusInvisibleImageSource(), QUrl(QStringLiteral("qrc:/client/theme/colored/user-status-invisible.svg")));
        QCOMPARE(t->syncStatusWarning().scheme(), QStringLiteral("qrc"));
    }

    void colourNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("red");
        QTest::addColumn<int>("green");
        QTest::addColumn<int>("blue");
        QTest::addColumn<int>("alpha");
        QTest::newRow("#rrggbb") << "#0082c9" << true << 0x00 << 0x82 << 0xc9 << 255;
        QTest::newRow("upper case") << "#0082C9" << true << 0x00 << 0x82 << 0xc9 << 255;
        // In the short form each digit is doubled: f, 0, a become ff, 00, aa.
        QTest::newRow("#rgb") << "#f0a" << true << 0xff << 0x00 << 0xaa << 255;
        // With eight digits the alpha comes first, not last: 80 is the alpha and 10, 20, 30 are
        // the colours.
        QTest::newRow("#aarrggbb") << "#80102030" << true << 0x10 << 0x20 << 0x30 << 0x80;
        // Longer forms are reduced to 8 bits per channel by their leading digits: blue 800 here
        // and 8000 in the next row both come out as 0x80.
        QTest::newRow("#rrrgggbbb") << "#fff000800" << true << 0xff << 0x00 << 0x80 << 255;
        QTest::newRow("#rrrrggggbbbb") << "#ffff00008000" << true << 0xff << 0x00 << 0x80 << 255;
        // In the invalid rows the four zeros only fill the columns; colourNames returns before it
        // reads them.
        QTest::newRow("empty") << "" << false << 0 << 0 << 0 << 0;
        QTest::newRow("no hash") << "0082c9" << false << 0 << 0 << 0 << 0;
        QTest::newRow("five digits") << "#0082c" << false << 0 << 0 << 0 << 0;
        QTest::newRow("not hex") << "#00g2c9" << false << 0 << 0 << 0 << 0;
        QTest::newRow("hash only") << "#" << false << 0 << 0 << 0 << 0;
    }
    void colourNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        const RgbColor c = RgbColor::fromName(name);
        QCOMPARE(c.isValid(), valid);
        if (!valid) {
            QVERIFY(c.name().isEmpty());
            // A name that fails to parse must leave nothing behind: the result equals a
            // default-constructed colour, with no channels filled in halfway.
            QCOMPARE(c, RgbColor());
            return;
        }
        // QTEST compares with the named column of the current row, so these columns need no
        // QFETCH.
        QTEST(c.red(), "red");
        QTEST(c.green(), "green");
        QTEST(c.blue(), "blue");
        QTEST(c.alpha(), "alpha");
        // The expected colour is built without an alpha, so name() is not expected to carry it:
        // #80102030 comes back as plain 10, 20, 30.
        QCOMPARE(RgbColor::fromName(c.name()), RgbColor(c.red(), c.green(), c.blue()));
    }

    void defaultColour()
    {
        QCOMPARE(Theme::defaultColor().name(), QStringLiteral("#0082c9"));
    }
};

// The class is declared in a .cpp file, so its moc output has to be included after it; otherwise
// the meta-object that Q_OBJECT declares would have no definition.
HALVIK_TEST_GUILESS_MAIN(TestTheme)
#include "test_theme.moc"
