// Drive letters defined as aliases of folders, the shell-change recorder, and
// the file manager standing in for Explorer: reading its argument text, and
// showing an item over D-Bus (org.freedesktop.FileManager1) or, without that
// service, opening its folder with xdg-open.
#include "platform/fileapi.h"
#include "platform/processstart.h"
#include "platform/shlobj.h"
#include "platform/winerror.h"
#include "testutils/testmain.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtTest/QTest>

namespace {
// The result points into the buffer of the string passed in, so it lives no longer than that
// string. A temporary lasts to the end of the full expression, which is enough for a call that
// takes the pointer as an argument, but the pointer must not be kept in a variable beyond it.
const char16_t *utf16(const QString &text)
{
    return reinterpret_cast<const char16_t *>(text.utf16());
}
}

// The desktop's file manager as seen over D-Bus, noting what it is asked.
class FakeFileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // One entry per call, in order of arrival: the method's name, a blank, then the URIs joined by
    // blanks. fileManager1OverDBus compares the whole list, so a missing, extra or reordered call
    // shows.
    QStringList calls;
public slots:
    // QtDBus derives the method's name and signature from the slot, so renaming it or changing its
    // parameters changes what callers on the bus find. The second string is part of the signature
    // and therefore stays, though it is not recorded.
    void ShowItems(const QStringList &uris, const QString &) { calls.append(QStringLiteral("ShowItems ") + uris.join(QLatin1Char(' '))); }
    void ShowFolders(const QStringList &uris, const QString &) { calls.append(QStringLiteral("ShowFolders ") + uris.join(QLatin1Char(' '))); }
};

// The tests share one temporary folder, which serves as the target of the drive letters and holds
// the files to show. Drive definitions and the refusal switch live in the platform layer, outside
// this object, so they outlast a test function unless cleanup() takes them back.
class TestDriveLettersAndFileManager : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

private slots:
    // Qt Test calls this after each test function and after each data row, also when a check
    // failed half-way. Every row of pathForms therefore starts without a drive T.
    void cleanup()
    {
        // driveLetters resets this itself, but a failing check returns from the function before it
        // gets there.
        platform::setDefineDosDeviceRefused(false);
        for (const QString &drive : {QStringLiteral("T:"), QStringLiteral("U:")}) {
            // The result is ignored on purpose: removing a letter that is not defined fails, and
            // most tests define neither.
            DefineDosDeviceW(DDD_REMOVE_DEFINITION, utf16(drive), nullptr);
        }
    }

    // Define, see in the mask, resolve paths through it, remove; refusals.
    void driveLetters()
    {
        // The mask has one bit per letter, counted from A: T is 84 - 65 = bit 19, or 0x80000. It
        // must be clear at first, or the later check would prove nothing.
        QCOMPARE(GetLogicalDrives() & (1u << ('T' - 'A')), 0u);
        // Defined in lower case but looked up in upper case below, so the case of the letter must
        // not matter. The prefix before the folder is required with a raw target, as the refusal
        // further down shows.
        QVERIFY(DefineDosDeviceW(DDD_RAW_TARGET_PATH, utf16(QStringLiteral("t:")), utf16(QStringLiteral("\\??\\") + dir.path())));
        QCOMPARE(GetLogicalDrives() & (1u << ('T' - 'A')), 1u << ('T' - 'A'));
        QCOMPARE(QString::fromStdString(platform::driveRoot(u'T')), dir.path());
        QCOMPARE(QString::fromStdString(platform::toVisiblePosixPath(std::u16string(u"T:\\a\\b.txt"))), dir.path() + QStringLiteral("/a/b.txt"));

        // The same call with a bare folder as target, without the prefix, is refused as a bad
        // parameter.
        QVERIFY(!DefineDosDeviceW(DDD_RAW_TARGET_PATH, utf16(QStringLiteral("U:")), utf16(dir.path())));
        QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        QVERIFY(!DefineDosDeviceW(DDD_RAW_TARGET_PATH, utf16(QStringLiteral("UV:")), utf16(QStringLiteral("\\??\\") + dir.path())));
        // With the switch on, a call that is otherwise well formed fails with access denied, which
        // tells this refusal from the invalid parameter above.
        platform::setDefineDosDeviceRefused(true);
        QVERIFY(!DefineDosDeviceW(DDD_RAW_TARGET_PATH, utf16(QStringLiteral("U:")), utf16(QStringLiteral("\\??\\") + dir.path())));
        QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        platform::setDefineDosDeviceRefused(false);

        // Removal needs no target. Repeating it below fails, because the first call left no
        // definition to remove.
        QVERIFY(DefineDosDeviceW(DDD_REMOVE_DEFINITION, utf16(QStringLiteral("T:")), nullptr));
        QVERIFY(platform::driveRoot(u'T').empty());
        QVERIFY(!DefineDosDeviceW(DDD_REMOVE_DEFINITION, utf16(QStringLiteral("T:")), nullptr));
    }

    // The forms a Windows path comes in, as the system names them: long-path
    // prefixes, backslashes, doubled leading separators, names outside ASCII,
    // drive letters with and without a folder behind them.
    void pathForms_data()
    {
        QTest::addColumn<QString>("windowsPath");
        QTest::addColumn<QString>("posixPath"); // "<T>" stands for the folder of drive T
        QTest::newRow("plain") << QStringLiteral("/tmp/x.txt") << QStringLiteral("/tmp/x.txt");
        // Without the C++ escapes this is \\?\\tmp\x.txt: the four-character prefix goes, and the
        // \tmp\x.txt left over gets its separators turned.
        QTest::newRow("long-path prefix") << QStringLiteral("\\\\?\\\\tmp\\x.txt") << QStringLiteral("/tmp/x.txt");
        QTest::newRow("device prefix") << QStringLiteral("\\\\.\\\\tmp\\x.txt") << QStringLiteral("/tmp/x.txt");
        // The three leading separators, in mixed directions, shrink to one, while the doubled one
        // in the middle stays as it is.
        QTest::newRow("doubled leading separators") << QStringLiteral("\\/\\tmp//x.txt") << QStringLiteral("/tmp//x.txt");
        QTest::newRow("outside ASCII") << QString::fromUtf8("\\\\?\\\\tmp\\Zoë 日本\\😀.txt") << QString::fromUtf8("/tmp/Zoë 日本/😀.txt");
        // A high surrogate with no low one after it has no UTF-8 form, so the replacement
        // character U+FFFD takes its place and the rest of the name is kept.
        QTest::newRow("half a surrogate pair") << (QStringLiteral("/tmp/a") + QChar(0xD83D) + QStringLiteral(".txt"))
                                               << QString::fromUtf16(u"/tmp/a\uFFFD.txt");
        // Q is not defined by any test here, so the letter stays in the path and only the
        // separators change.
        QTest::newRow("drive without a folder") << QStringLiteral("Q:\\a\\b.txt") << QStringLiteral("Q:/a/b.txt");
        QTest::newRow("drive") << QStringLiteral("T:\\a\\Zoë.txt") << QString::fromUtf8("<T>/a/Zoë.txt");
        QTest::newRow("drive in lower case after a separator") << QStringLiteral("\\\\?\\t:\\a") << QStringLiteral("<T>/a");
        // A bare drive gives its folder with a slash at the end, unlike driveRoot(), which gives
        // the folder without one.
        QTest::newRow("drive root") << QStringLiteral("T:") << QStringLiteral("<T>/");
    }
    void pathForms()
    {
        QFETCH(QString, windowsPath);
        QFETCH(QString, posixPath);
        // Defined anew for each row, since cleanup() removed it after the row before.
        QVERIFY(DefineDosDeviceW(DDD_RAW_TARGET_PATH, utf16(QStringLiteral("T:")), utf16(QStringLiteral("\\??\\") + dir.path())));
        posixPath.replace(QStringLiteral("<T>"), dir.path());
        // Asked once with a pointer to terminated text and once with a string object; both must
        // give the same path.
        QCOMPARE(QString::fromStdString(platform::toVisiblePosixPath(utf16(windowsPath))), posixPath);
        QCOMPARE(QString::fromStdString(platform::toVisiblePosixPath(windowsPath.toStdU16String())), posixPath);
    }

    void shellNotifications()
    {
        // The recorder keeps what earlier calls left in it, so it is emptied first to make the
        // count of two below exact.
        platform::clearShellChangeNotifications();
        SHChangeNotify(SHCNE_DRIVEADD, SHCNF_PATHW, u"T:", nullptr);
        // Without SHCNF_PATHW the item is not a wide path. The event is still recorded, but with
        // an empty item1 instead of the narrow text misread as UTF-16.
        SHChangeNotify(SHCNE_DRIVEADD, 0, "not a path", nullptr);
        const auto notes = platform::shellChangeNotifications();
        QCOMPARE(notes.size(), size_t(2));
        QCOMPARE(notes.at(0).item1, std::u16string(u"T:"));
        QVERIFY(notes.at(1).item1.empty());
    }

    void fileManagerArguments_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("select");
        QTest::newRow("select") << "/select,\"/tmp/a b.txt\"" << true << "/tmp/a b.txt" << true;
        QTest::newRow("folder") << "\"/tmp\"" << true << "/tmp" << false;
        // One blank between the comma and the quote makes the whole text invalid; the parser does
        // not skip it.
        QTest::newRow("blank after comma") << "/select, \"/tmp\"" << false << "" << false;
        QTest::newRow("unquoted") << "/tmp" << false << "" << false;
        QTest::newRow("extra quote") << "\"/tmp\" \"/etc\"" << false << "" << false;
    }
    void fileManagerArguments()
    {
        QFETCH(QString, arguments);
        QFETCH(bool, valid);
        QFETCH(QString, path);
        QFETCH(bool, select);
        QString parsedPath;
        bool parsedSelect = false;
        QCOMPARE(platform::parseFileManagerArguments(arguments, &parsedPath, &parsedSelect), valid);
        // On refusal only the return value counts; the rows leave path and select at fillers that
        // are not compared.
        if (valid) {
            QCOMPARE(parsedPath, path);
            QCOMPARE(parsedSelect, select);
        }
    }

    // Without FileManager1 the folder opens with xdg-open, the path one
    // argument even with blanks and quotes of the shell in it.
    void xdgOpenWithoutFileManager1()
    {
        QTemporaryDir bin;
        const QString record = bin.path() + QStringLiteral("/args");
        QFile script(bin.path() + QStringLiteral("/xdg-open"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The script records the number of its arguments and the first one, each on its own line.
        // Had a shell split the path at its blanks, the number would be more than 1.
        script.write("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + record.toUtf8() + "'\n");
        script.close();
        QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        // Put in front, so this xdg-open is found before an installed one.
        qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);
        // The name holds an apostrophe, a blank and a command substitution, each of which a shell
        // would act on if the path reached it unquoted.
        const QString folder = dir.path() + QStringLiteral("/it's a $(folder)");
        QVERIFY(QDir().mkpath(folder));
        QFile file(folder + QStringLiteral("/f.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // The result is kept and checked only after PATH is restored: a failing QVERIFY returns at
        // once and would leave the changed PATH to the tests that follow.
        const bool ran = platform::runProcessWithNativeArguments(QStringLiteral("explorer.exe "),
            QStringLiteral("/select,\"") + QDir::toNativeSeparators(folder + QStringLiteral("/f.txt")) + QLatin1Char('"'), 5000);
        qputenv("PATH", path);
        QVERIFY(ran);
        QFile args(record);
        QVERIFY(args.open(QIODevice::ReadOnly));
        // The item asked for was f.txt, yet xdg-open gets its folder, as the one argument.
        QCOMPARE(QString::fromUtf8(args.readAll()), QStringLiteral("1\n") + folder + QLatin1Char('\n'));

        // Only the file manager is stood in for: another program name is refused, and so is a path
        // that does not exist.
        QVERIFY(!platform::runProcessWithNativeArguments(QStringLiteral("cmd.exe"), QStringLiteral("\"") + folder + QLatin1Char('"'), 5000));
        QVERIFY(!platform::runProcessWithNativeArguments(QStringLiteral("explorer.exe "), QStringLiteral("\"/no/such/path\""), 5000));
    }

    // With the desktop's FileManager1 on the session bus, it shows the item.
    void fileManager1OverDBus()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            QSKIP("no session bus");
        }
        FakeFileManager manager;
        // The object comes before the name, so whoever finds the service on the bus finds the
        // object there as well.
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager, QDBusConnection::ExportAllSlots));
        // A bus name has one owner at a time, so this returns false where another program already
        // holds it.
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
        const QString file = dir.path() + QStringLiteral("/shown.txt");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QVERIFY(platform::runProcessWithNativeArguments(QStringLiteral("explorer.exe "), QStringLiteral("/select,\"") + file + QLatin1Char('"'), 5000));
        QVERIFY(platform::runProcessWithNativeArguments(QStringLiteral("explorer.exe "), QStringLiteral("\"") + dir.path() + QLatin1Char('"'), 5000));
        // Taken back before the comparison, which returns at once on failure and would otherwise
        // leave the name registered.
        bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
        // A selected file arrives as ShowItems, a bare folder as ShowFolders. Fully encoded URIs
        // contain no blanks, so the joined entries stay unambiguous.
        QCOMPARE(manager.calls,
            (QStringList{QStringLiteral("ShowItems ") + QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded),
                QStringLiteral("ShowFolders ") + QUrl::fromLocalFile(dir.path()).toString(QUrl::FullyEncoded)}));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestDriveLettersAndFileManager)
#include "test_drive_letters_and_file_manager.moc"
