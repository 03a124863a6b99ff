// When the release notes are brought to the user's notice: after an update,
// never on a fresh install (nothing was updated there).

#include "gui/settings/releasenotes.h"
#include "testutils/testmain.h"

#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>
#include <QtTest/QTest>

using namespace FRW;

Q_DECLARE_METATYPE(FRW::ReleaseNotesStep)

class TestReleaseNotesNotice : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setOrganizationName(QStringLiteral("halvik-test-release-notes"));
    }

    void step_data()
    {
        QTest::addColumn<QString>("acknowledged");
        QTest::addColumn<QString>("installed");
        QTest::addColumn<bool>("usedBefore");
        QTest::addColumn<ReleaseNotesStep>("expected");
        QTest::newRow("fresh install") << QString() << QStringLiteral("Beta 3") << false << ReleaseNotesStep::AcknowledgeSilently;
        QTest::newRow("update from a release that kept no record") << QString() << QStringLiteral("Beta 3") << true << ReleaseNotesStep::Show;
        QTest::newRow("update") << QStringLiteral("Beta 2") << QStringLiteral("Beta 3") << true << ReleaseNotesStep::Show;
        QTest::newRow("update, accounts removed since") << QStringLiteral("Beta 2") << QStringLiteral("Beta 3") << false << ReleaseNotesStep::Show;
        QTest::newRow("already told") << QStringLiteral("Beta 3") << QStringLiteral("Beta 3") << true << ReleaseNotesStep::Nothing;
        QTest::newRow("no notes at all") << QString() << QString() << false << ReleaseNotesStep::Nothing;
    }

    void step()
    {
        QFETCH(QString, acknowledged);
        QFETCH(QString, installed);
        QFETCH(bool, usedBefore);
        QFETCH(ReleaseNotesStep, expected);
        QCOMPARE(releaseNotesStep(acknowledged, installed, usedBefore), expected);
    }

    // A store without any record and no account: no notice, now or on the
    // next start, because the installed release is recorded at once.
    void freshInstallIsAcknowledgedSilently()
    {
        QSettings().clear();
        QVERIFY(!hasUnacknowledgedReleaseNotes());
        QCOMPARE(QSettings().value(QStringLiteral("halvik/releaseNotesAcknowledged")).toString(), releaseNotesEntries().first().version);
        QVERIFY(!hasUnacknowledgedReleaseNotes());

        // The next update still shows.
        QSettings().setValue(QStringLiteral("halvik/releaseNotesAcknowledged"), QStringLiteral("Beta 1"));
        QVERIFY(hasUnacknowledgedReleaseNotes());
        QSettings().clear();
    }
};

HALVIK_TEST_GUILESS_MAIN(TestReleaseNotesNotice)
#include "test_release_notes_notice.moc"
