// English texts with a count read as English: "1 file", "0 seconds ago",
// through the program's compiled-in English plural catalogue, on the code's
// own texts; without it they keep the source's "(s)".
#include "common/utility.h"
#include "gui/englishplurals.h"
#include "gui/filedetails/filedetails.h"
#include "testutils/testmain.h"

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>

using namespace FRW;

// The texts are made while the data rows are built, so the test function itself only compares two
// finished strings. Qt Test runs the slots in the order they are declared, and the catalogue is
// installed once, inside the data function, and stays installed. The slot that needs the
// untranslated texts therefore has to stand before the counted ones.
class TestEnglishPlurals : public QObject
{
    Q_OBJECT

private slots:
    void withoutTheCatalogueTheSourceTextsShow()
    {
        // 480 seconds are 8 whole minutes; with no translation loaded only the number is filled in
        // and the "(s)" stays.
        QCOMPARE(FileDetails::ageText(480), QStringLiteral("8 minute(s) ago"));
    }

    void countedTextsReadAsEnglish_data()
    {
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("expected");
        // This has to come before the first row: each row's text is translated as the row is
        // added, not when it is compared.
        installEnglishPlurals(QCoreApplication::instance());
        QTest::newRow("no seconds") << FileDetails::ageText(0) << QStringLiteral("0 seconds ago");
        QTest::newRow("one second") << FileDetails::ageText(1) << QStringLiteral("1 second ago");
        QTest::newRow("one minute") << FileDetails::ageText(60) << QStringLiteral("1 minute ago");
        QTest::newRow("eight minutes") << FileDetails::ageText(480) << QStringLiteral("8 minutes ago");
        QTest::newRow("lock") << FileDetails::lockText(QStringLiteral("Bob"), 60) << QStringLiteral("Locked by Bob - Expires in 1 minute");
        // The duration is in milliseconds: 61000 is 60000 + 1000, one minute and one second, so
        // both parts need the singular.
        QTest::newRow("duration") << Utility::durationToDescriptiveString2(61000) << QStringLiteral("1 minute 1 second");
        QTest::newRow("durations") << Utility::durationToDescriptiveString2(2 * 3600 * 1000 + 5 * 60 * 1000) << QStringLiteral("2 hours 5 minutes");
        // The trailing 1 only selects the plural form. This source text has %1 instead of %n, so
        // arg() still has to put the number in.
        QTest::newRow("conflicts, QML") << QCoreApplication::translate("ResolveConflictsDialog", "%1 files in conflict",
                                               "indicate the number of conflicts to resolve", 1).arg(1)
                                        << QStringLiteral("1 file in conflict");
        // With %n, translate() inserts the count itself, so no arg() follows.
        QTest::newRow("transfers") << QCoreApplication::translate("FRW::HalvikVudavSettings", "%n downloads", "transfers in the summary", 1)
                                   << QStringLiteral("1 download");
        QTest::newRow("edit locally's lock") << QCoreApplication::translate("FRW::EditLocallyJob",
                                                   "Lock will last for %1 minutes. You can also unlock this file manually once you are finished editing.", nullptr, 1)
                                                   .arg(1)
                                            << QStringLiteral("Lock will last for 1 minute. You can also unlock this file manually once you are finished editing.");
        QTest::newRow("notifications") << QCoreApplication::translate("FRW::User", "%n notification(s)", nullptr, 3)
                                       << QStringLiteral("3 notifications");
    }
    void countedTextsReadAsEnglish()
    {
        QFETCH(QString, shown);
        QFETCH(QString, expected);
        QCOMPARE(shown, expected);
    }
};

HALVIK_TEST_MAIN(TestEnglishPlurals)
#include "test_english_plurals.moc"
