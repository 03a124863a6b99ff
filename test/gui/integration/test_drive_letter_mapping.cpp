// A drive letter for a new virtual-files folder: the letter choice as a table,
// and the mapping on the platform layer's drive table with its device target,
// the label in the registry store and the shell notification.
#include "gui/integration/vudavlettermapping.h"

#include "platform/fileapi.h"
#include "platform/shlobj.h"
#include "platform/winreg.h"
#include "testutils/testmain.h"

#include <QtCore/QDir>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

using namespace FRW;

namespace {
// One bit per letter with A as bit 0, the layout GetLogicalDrives() returns: "CT" gives 1<<2 |
// 1<<19, which is 0x80004. Takes capitals only, since a lower case letter would shift by 32 or
// more.
quint32 used(const QString &letters)
{
    quint32 mask = 0;
    for (const QChar c : letters) {
        mask |= quint32(1) << (c.unicode() - u'A');
    }
    return mask;
}

// Both ends are included: T to Z gives the seven letters TUVWXYZ.
QString range(char from, char to)
{
    QString out;
    for (char c = from; c <= to; ++c) {
        out += QLatin1Char(c);
    }
    return out;
}

QString label(QChar letter)
{
    QSettings key(platform::registrySettingsPath(
                      QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VudavIcons\\%1\\DefaultLabel").arg(letter)),
        platform::registrySettingsFormat());
    // QSettings names a registry key's default value "."; a letter without a label gives an empty
    // string.
    return key.value(QStringLiteral(".")).toString();
}
}

// The tests share the drive table, the notification list and the registry store. cleanup() resets
// the first two after each test but has no step for labels, so the order of the slots counts:
// mapsToNextFreeLetter() expects no label on T and has to run before relativeFolderPath(), which
// maps T.
class TestDriveLetterMapping : public QObject
{
    Q_OBJECT

    QTemporaryDir registry;
    QTemporaryDir dir;

private slots:
    void initTestCase() { qputenv("HALVIK_REGISTRY_DIR", QFile::encodeName(registry.path())); }

    void cleanup()
    {
        // failures() ends with the refusal still on, so it is lifted before the loop removes the
        // drives. Later tests expect GetLogicalDrives() to start at 0.
        platform::setDefineDosDeviceRefused(false);
        platform::clearShellChangeNotifications();
        for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
            const char16_t drive[] = {letter, u':', 0};
            DefineDosDeviceW(DDD_REMOVE_DEFINITION, drive, nullptr);
        }
    }

    // The search starts at the preferred letter, goes up to Z and then on from D. With C and T to
    // Z used, T finds nothing up to Z and D is chosen; with D used as well, E. A preference of A
    // or C, or a character that is no letter, gives none even with every drive free.
    void chooseLetter_data()
    {
        QTest::addColumn<QString>("inUse");
        QTest::addColumn<QString>("preferred");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("preferred free") << "C" << "T" << "T";
        QTest::newRow("next after preferred") << "CT" << "T" << "U";
        QTest::newRow("wraps to D") << QString(QStringLiteral("C") + range('T', 'Z')) << "T" << "D";
        QTest::newRow("D used too") << QString(QStringLiteral("CD") + range('T', 'Z')) << "T" << "E";
        QTest::newRow("lower case preferred") << "" << "t" << "T";
        QTest::newRow("C preferred") << "" << "C" << "";
        QTest::newRow("A preferred") << "" << "A" << "";
        QTest::newRow("no letter") << "" << "1" << "";
        QTest::newRow("D to Z used") << range('D', 'Z') << "T" << "";
        QTest::newRow("Z preferred, Z used") << "Z" << "Z" << "D";
        QTest::newRow("D preferred") << "" << "D" << "D";
    }
    void chooseLetter()
    {
        QFETCH(QString, inUse);
        QFETCH(QString, preferred);
        QFETCH(QString, chosen);
        const QChar letter = chooseVudavLetter(used(inUse), preferred.at(0));
        // A null QChar means no letter was found and is compared as the empty string of the table.
        QCOMPARE(letter.isNull() ? QString() : QString(letter), chosen);
    }

    void letterFreeAndDecision()
    {
        QVERIFY(isVudavLetterFree(used(QStringLiteral("C")), QLatin1Char('d')));
        QVERIFY(!isVudavLetterFree(used(QStringLiteral("C")), QLatin1Char('c')));
        // The bracket follows Z in the character table, so it is no drive letter even with an
        // empty mask.
        QVERIFY(!isVudavLetterFree(0, QLatin1Char('[')));
        QVERIFY(shouldMapVudavLetter(true));
        QVERIFY(!shouldMapVudavLetter(false));
    }

    void deviceTarget_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("target");
        QTest::newRow("folder") << "C:\\Sync" << "\\??\\C:\\Sync";
        QTest::newRow("drive root") << "C:\\" << "\\??\\C:";
        QTest::newRow("trailing separators") << "D:\\Cloud\\\\" << "\\??\\D:\\Cloud";
    }
    void deviceTarget()
    {
        QFETCH(QString, path);
        QFETCH(QString, target);
        QCOMPARE(vudavLetterTarget(path), target);
    }

    // T is taken: U becomes the folder's alias, named in the label key, and
    // the shell hears of the new drive.
    void mapsToNextFreeLetter()
    {
        const QString folder = dir.path() + QStringLiteral("/Cloud");
        QVERIFY(QDir().mkpath(folder));
        platform::mapDrive(u'C', "/", u"ext4");
        platform::mapDrive(u'T', "/tmp", u"ext4");
        // The folder is passed with a trailing slash, while the drive root must come back without
        // it.
        QCOMPARE(mapFolderToVudavLetter(folder + QStringLiteral("/"), QLatin1Char('T'), QStringLiteral("Halvik Zizir")),
            VudavLetterMappingResult::Mapped);
        QCOMPARE(QString::fromStdString(platform::driveRoot(u'U')), folder);
        QVERIFY(GetLogicalDrives() & (1u << ('U' - 'A')));
        QCOMPARE(label(QLatin1Char('U')), QStringLiteral("Halvik Zizir"));
        QCOMPARE(label(QLatin1Char('T')), QString());
        const auto notes = platform::shellChangeNotifications();
        // Just the one for U: the two mapDrive() calls above must not add any.
        QCOMPARE(notes.size(), size_t(1));
        QCOMPARE(notes.at(0).eventId, LONG(SHCNE_DRIVEADD));
        QCOMPARE(notes.at(0).flags, unsigned(SHCNF_PATHW));
        QCOMPARE(notes.at(0).item1, std::u16string(u"U:"));
        QVERIFY(notes.at(0).item2.empty());
    }

    // A relative path is taken against the working directory.
    void relativeFolderPath()
    {
        QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/Rel/Sync")));
        const QString previous = QDir::currentPath();
        QDir::setCurrent(dir.path() + QStringLiteral("/Rel"));
        const auto result = mapFolderToVudavLetter(QStringLiteral("./Sync/../Sync"), QLatin1Char('T'), QStringLiteral("Halvik Zizir"));
        // Restored before the first compare, because a failing QCOMPARE returns at once and would
        // leave the later tests in this directory.
        QDir::setCurrent(previous);
        QCOMPARE(result, VudavLetterMappingResult::Mapped);
        QCOMPARE(QString::fromStdString(platform::driveRoot(u'T')), dir.path() + QStringLiteral("/Rel/Sync"));
    }

    // Failures define nothing and write nothing.
    void failures()
    {
        QCOMPARE(mapFolderToVudavLetter(dir.path() + QStringLiteral("/missing"), QLatin1Char('T'), QStringLiteral("x")),
            VudavLetterMappingResult::FolderMissing);
        QCOMPARE(mapFolderToVudavLetter(QString(), QLatin1Char('T'), QStringLiteral("x")), VudavLetterMappingResult::FolderMissing);
        // The directory exists, so the letter alone decides: C as the preference is turned down
        // without a search from D on.
        QCOMPARE(mapFolderToVudavLetter(dir.path(), QLatin1Char('C'), QStringLiteral("x")), VudavLetterMappingResult::NoFreeLetter);

        platform::setDefineDosDeviceRefused(true);
        QCOMPARE(mapFolderToVudavLetter(dir.path(), QLatin1Char('W'), QStringLiteral("refused")), VudavLetterMappingResult::DefineFailed);
        // The number itself is fixed here, so an enumerator added before it shows up.
        QCOMPARE(int(VudavLetterMappingResult::DefineFailed), 4);
        QCOMPARE(GetLogicalDrives(), DWORD(0));
        QCOMPARE(label(QLatin1Char('W')), QString());
        QVERIFY(platform::shellChangeNotifications().empty());
    }

    // The account set-up's call: only for virtual files, failures logged.
    void newFolderOfTheSetUp()
    {
        // Without virtual files the result is empty, not a failure value, and no drive is defined.
        QVERIFY(!mapVudavLetterForNewFolder(dir.path(), false, QStringLiteral("Halvik Zizir")).has_value());
        QCOMPARE(GetLogicalDrives(), DWORD(0));
        // Has to stand before the call that logs; the test fails if the warning never comes. The
        // T: in it is the letter this call asks for first.
        QTest::ignoreMessage(QtWarningMsg, "Could not create the optional Halvik Zizir T: mapping.");
        platform::setDefineDosDeviceRefused(true);
        QCOMPARE(mapVudavLetterForNewFolder(dir.path(), true, QStringLiteral("Halvik Zizir")).value(), VudavLetterMappingResult::DefineFailed);
        platform::setDefineDosDeviceRefused(false);
        for (char letter = 'D'; letter <= 'Z'; ++letter) {
            platform::mapDrive(char16_t(letter), "/", u"ext4");
        }
        QTest::ignoreMessage(QtWarningMsg, "No safe drive letter from D: through Z: is available; keeping the native Halvik Zizir Cloud Files entry.");
        QCOMPARE(mapVudavLetterForNewFolder(dir.path(), true, QStringLiteral("Halvik Zizir")).value(), VudavLetterMappingResult::NoFreeLetter);
        // With D to Z taken, freeing T leaves a single candidate, so the next call maps T and
        // labels it.
        DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"T:", nullptr);
        QCOMPARE(mapVudavLetterForNewFolder(dir.path(), true, QStringLiteral("Halvik Zizir")).value(), VudavLetterMappingResult::Mapped);
        QCOMPARE(label(QLatin1Char('T')), QStringLiteral("Halvik Zizir"));
    }
};

HALVIK_TEST_MAIN(TestDriveLetterMapping)
#include "test_drive_letter_mapping.moc"
