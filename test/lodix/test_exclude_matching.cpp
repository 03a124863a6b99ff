// Judging items: the fixed name rules, the traversal query with its name and
// path passes, and isExcluded for absolute paths.
#include "common/filesystembase.h"
#include "common/utility.h"
#include "lodix/lodix_exclude.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

// Exercises ExcludedFiles, which judges whether an item stays out of the sync, first by built-in
// name rules alone and then with patterns from list files, manual additions and lists lying inside
// folders. Tests set up an ExcludedFiles for a temporary folder, give it patterns, and compare its
// answers with expected results. The two pattern queries take paths relative to that folder, while
// isExcluded takes an absolute path plus the folder. Where a folder's own list matters, the
// traversal query must see the folder before its children, because that query registers the list.
// The metatype declaration lets the result enum travel through QtTest data columns.
Q_DECLARE_METATYPE(LODIX_EXCLUDE_TYPE)

class TestExcludeMatching : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;

    // The trailing slash is part of the contract here: relative paths are appended directly, and
    // ExcludedFiles receives its base folder in the same form.
    QString root() const { return _dir.path() + QLatin1Char('/'); }
    QString write(const QString &relativePath, const QByteArray &content = {})
    {
        const QString path = root() + relativePath;
        // QFile does not create missing parent folders, so a path such as passes/sync-exclude.lst
        // needs its folder made first.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        // Failure ends the run through qFatal, because QVERIFY returns without a value and cannot
        // be used in a function that returns a QString.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write %s", qPrintable(path));
        // The data reaches the disk when f is destroyed on return, so the caller can hand the path
        // to a reader at once.
        f.write(content);
        return path;
    }

private slots:
    void fixedRules_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<LODIX_EXCLUDE_TYPE>("expected");
        // The typed parameters keep each row in step with the two columns above: a path first,
        // then the expected result.
        auto row = [](const char *name, const QString &path, LODIX_EXCLUDE_TYPE expected) {
            QTest::newRow(name) << path << expected;
        };
        row("journal", ".sync_0123456789ab.db", LODIX_EXCLUDE_SILENT);
        row("journal wal", "d/.sync_0123456789ab.db-wal", LODIX_EXCLUDE_SILENT);
        row("journal capitals", ".SYNC_x.db", LODIX_EXCLUDE_SILENT);
        row("old journal prefix", "._sync_abc.db", LODIX_EXCLUDE_SILENT);
        row("legacy journal", ".lodix_journal.db", LODIX_EXCLUDE_SILENT);
        // Together with the capitals row above, this pins a mixed rule: the .sync_ prefix matches
        // in any case, the .db ending does not.
        row(".db is case-sensitive", ".sync_x.DB", LODIX_NOT_EXCLUDED);
        row("too short for the journal rule", ".sync.db", LODIX_NOT_EXCLUDED);
        row("ferrow log", ".ferrowsync.log", LODIX_EXCLUDE_SILENT);
        row("brimvale log rotated", ".brimvalesync.log.1", LODIX_EXCLUDE_SILENT);
        row("permissions log", ".BrimvalePermissions.log", LODIX_EXCLUDE_SILENT);
        // 254 characters at most, and no more UTF-8 bytes than the file system takes (255).
        row("256 letters", QString(256, QLatin1Char('x')), LODIX_EXCLUDE_LONG_FILENAME);
        // 255 one-byte letters would still fit the byte limit, so this row is rejected by the
        // character count alone.
        row("255 letters", QString(255, QLatin1Char('x')), LODIX_EXCLUDE_LONG_FILENAME);
        row("254 letters", QString(254, QLatin1Char('x')), LODIX_NOT_EXCLUDED);
        // The limit applies to the last path component. The whole path has 256 characters here and
        // still passes.
        row("254 letters in a folder", QStringLiteral("d/") + QString(254, QLatin1Char('x')), LODIX_NOT_EXCLUDED);
        // U+20AC takes three bytes in UTF-8, so 85 of them give exactly 255 bytes and pass, while
        // 86 give 258 and fail although the name is far shorter than 254 characters.
        row("85 euro signs, 255 bytes", QString(85, QChar(0x20AC)), LODIX_NOT_EXCLUDED);
        row("86 euro signs, 258 bytes", QString(86, QChar(0x20AC)), LODIX_EXCLUDE_LONG_FILENAME);
        // QString stores each of these characters as two units, 128 in all, well within the
        // character limit. The 64 * 4 = 256 bytes are what exceed the byte limit by one.
        row("64 four-byte characters, 256 bytes", QStringLiteral("\U0001F600").repeated(64), LODIX_EXCLUDE_LONG_FILENAME);
        row("trailing dot", "foo.", LODIX_EXCLUDE_INVALID_CHAR);
        // A path that is just a dot is exempt from the trailing dot rule that rejects "foo."
        // above.
        row("lone dot", ".", LODIX_NOT_EXCLUDED);
        // A drive name gives the silent result, not the invalid character result that the colon in
        // "a:b" gets below, so the drive rule has to win over the colon rule.
        row("drive", "C:", LODIX_EXCLUDE_SILENT);
        row("con", "con", LODIX_EXCLUDE_SILENT);
        row("con with extension", "Con.txt", LODIX_EXCLUDE_SILENT);
        // A device name is compared up to the first dot, not the last: "nul.tar.gz" is judged as
        // "nul". Comparing "nul.tar" instead would let it through.
        row("nul two extensions", "d/nul.tar.gz", LODIX_EXCLUDE_SILENT);
        row("com1", "COM1", LODIX_EXCLUDE_SILENT);
        row("lpt9", "lpt9.log", LODIX_EXCLUDE_SILENT);
        row("recycle bin", "$RECYCLE.BIN", LODIX_EXCLUDE_SILENT);
        row("clock", "clock$", LODIX_EXCLUDE_SILENT);
        // These rows mark the edges of the device rule. The digit 0 does not count, a second digit
        // makes the name ordinary, and "console" shows that a mere prefix is not enough.
        row("com0", "COM0", LODIX_NOT_EXCLUDED);
        row("com10", "COM10", LODIX_NOT_EXCLUDED);
        row("console", "console", LODIX_NOT_EXCLUDED);
        row("conin", "CONIN$", LODIX_NOT_EXCLUDED);
        row("colon", "a:b", LODIX_EXCLUDE_INVALID_CHAR);
        // Forbidden characters are looked for in the parent folders too, unlike the length rule,
        // which measures the last component.
        row("forbidden in a parent", "we?rd/file.txt", LODIX_EXCLUDE_INVALID_CHAR);
        row("control character", QStringLiteral("a\tb"), LODIX_EXCLUDE_INVALID_CHAR);
        row("pipe", "a|b", LODIX_EXCLUDE_INVALID_CHAR);
        row("desktop.ini", "x/Desktop.INI", LODIX_EXCLUDE_SILENT);
        row("conflict copy", "a (conflicted copy 2024-03-05 140709).txt", LODIX_EXCLUDE_CONFLICT);
        row("old conflict form", "a_conflict-20240305-140709.txt", LODIX_EXCLUDE_CONFLICT);
        row("case clash copy", "a (case clash from 2024-03-05 140709).txt", LODIX_EXCLUDE_CASE_CLASH_CONFLICT);
        // The conflict markers count in the last component alone, so an ordinary file inside a
        // folder that is itself a conflict copy is not reported as a conflict.
        row("marker in a folder only", "a (conflicted copy 2024-03-05 140709)/b.txt", LODIX_NOT_EXCLUDED);
        row("ordinary", "dir/file.txt", LODIX_NOT_EXCLUDED);
    }
    void fixedRules()
    {
        QFETCH(QString, path);
        QFETCH(LODIX_EXCLUDE_TYPE, expected);
        // A new object for each row keeps the patterns added further down from reaching the next
        // row's first two checks.
        ExcludedFiles excludes(root());
        // No list at all: the fixed rules alone decide, for both queries.
        QCOMPARE(excludes.traversalPatternMatch(path, ItemTypeFile), expected);
        QCOMPARE(excludes.fullPatternMatch(path, ItemTypeFile), expected);
        // Other item types are judged by the fixed rules only.
        excludes.addManualExclude(QStringLiteral("*"));
        // The two patterns would match any ordinary name. If lists applied to virtual files, a row
        // such as "dir/file.txt" would turn from LODIX_NOT_EXCLUDED into LODIX_EXCLUDE_LIST in the
        // check below.
        excludes.addManualExclude(QStringLiteral("*.*"));
        QCOMPARE(excludes.traversalPatternMatch(path, ItemTypeVirtualFile), expected);
    }

    void conflictFilesFollowTheSwitch()
    {
        ExcludedFiles excludes(root());
        const QString conflict = QStringLiteral("a (conflicted copy 2024-03-05 140709).txt");
        const QString clash = QStringLiteral("a (case clash from 2024-03-05 140709).txt");
        // One switch governs both kinds of conflict name, the conflicted copy and the case clash.
        excludes.setExcludeConflictFiles(false);
        QCOMPARE(excludes.traversalPatternMatch(conflict, ItemTypeFile), LODIX_NOT_EXCLUDED);
        QCOMPARE(excludes.traversalPatternMatch(clash, ItemTypeFile), LODIX_NOT_EXCLUDED);
        // A manual pattern takes effect at once, without a call to reloadExcludeFiles.
        excludes.addManualExclude(QStringLiteral("*(case clash from*"));
        QCOMPARE(excludes.traversalPatternMatch(clash, ItemTypeFile), LODIX_EXCLUDE_LIST);
        // The pattern still matches at this point, yet the answer changes to the case clash
        // result, so with the switch on the fixed rule takes precedence over the lists.
        excludes.setExcludeConflictFiles(true);
        QCOMPARE(excludes.traversalPatternMatch(clash, ItemTypeFile), LODIX_EXCLUDE_CASE_CLASH_CONFLICT);
    }

    void traversalNameAndPathPasses_data()
    {
        QTest::addColumn<QString>("path");
        // The item type travels as an int and is cast back in the test, since this file declares a
        // metatype for the result enum but not for ItemType.
        QTest::addColumn<int>("type");
        QTest::addColumn<LODIX_EXCLUDE_TYPE>("expected");
        QTest::newRow("path pattern") << "foo/bar" << int(ItemTypeFile) << LODIX_EXCLUDE_LIST;
        // "x/bar" ends in the same name as the pattern "foo/bar" but lies in another folder. A
        // match on the last name must therefore be confirmed against the whole path before it
        // counts.
        QTest::newRow("trigger only") << "x/bar" << int(ItemTypeFile) << LODIX_NOT_EXCLUDED;
        QTest::newRow("no trigger") << "foo/baz" << int(ItemTypeFile) << LODIX_NOT_EXCLUDED;
        // A pattern without a slash is tested against the last name, so "*.tmp" applies at any
        // depth.
        QTest::newRow("name pattern deep") << "a/b/c.tmp" << int(ItemTypeFile) << LODIX_EXCLUDE_LIST;
        // The slash at the end of "out/" limits the pattern to directories, so a file called "out"
        // stays in while the folder "x/out" in the next row is excluded.
        QTest::newRow("folder-only pattern on a file") << "out" << int(ItemTypeFile) << LODIX_NOT_EXCLUDED;
        QTest::newRow("folder-only pattern on a folder") << "x/out" << int(ItemTypeDirectory) << LODIX_EXCLUDE_LIST;
        // The "]" in front of a pattern changes the result to LODIX_EXCLUDE_AND_REMOVE. It
        // combines with the folder-only slash here and with a path pattern in the next row.
        QTest::newRow("remove pattern") << "build" << int(ItemTypeDirectory) << LODIX_EXCLUDE_AND_REMOVE;
        QTest::newRow("remove path pattern") << "gen/cache" << int(ItemTypeFile) << LODIX_EXCLUDE_AND_REMOVE;
        QTest::newRow("case-insensitive where names are") << "A.TMP" << int(ItemTypeFile)
                                                          << (FRW::Utility::fsCasePreserving() ? LODIX_EXCLUDE_LIST
                                                                                               : LODIX_NOT_EXCLUDED);
    }
    void traversalNameAndPathPasses()
    {
        QFETCH(QString, path);
        QFETCH(int, type);
        QFETCH(LODIX_EXCLUDE_TYPE, expected);
        const QString list = write(QStringLiteral("passes/sync-exclude.lst"), "*.tmp\nfoo/bar\nout/\n]build/\n]gen/cache\n");
        ExcludedFiles excludes(root());
        // Adding the path registers the list, and the reload then reads its patterns, so the
        // queries have to come after both calls.
        excludes.addExcludeFilePath(list);
        QVERIFY(excludes.reloadExcludeFiles());
        QCOMPARE(excludes.traversalPatternMatch(path, ItemType(type)), expected);
        // The complete expression of isExcluded agrees.
        QCOMPARE(excludes.fullPatternMatch(path, ItemType(type)), expected);
    }

    // A folder's own list adds to the lists above it and never switches them off.
    void folderListKeepsRootLists()
    {
        QTemporaryDir dir;
        const QString sync = dir.path() + QLatin1Char('/');
        QDir().mkpath(sync + "sub/deeper");
        QFile rootList(sync + "sync-exclude.lst");
        QVERIFY(rootList.open(QIODevice::WriteOnly));
        rootList.write("*.tmp\n");
        // The list must be closed before ExcludedFiles reads it, otherwise the pattern could still
        // sit in the write buffer.
        rootList.close();
        QFile subList(sync + "sub/.sync-exclude.lst");
        QVERIFY(subList.open(QIODevice::WriteOnly));
        subList.write("x.txt\n");
        subList.close();
        for (const char *name : { "sub/a.tmp", "sub/x.txt", "sub/deeper/a.tmp", "sub/deeper/x.txt", "sub/keep.txt" }) {
            QFile f(sync + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }

        ExcludedFiles excludes(sync);
        excludes.addExcludeFilePath(rootList.fileName());
        QVERIFY(excludes.reloadExcludeFiles());

        // The walk meets the folder first and picks up its list.
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("sub"), ItemTypeDirectory), LODIX_NOT_EXCLUDED);
        // Lists are keyed by the absolute path of their folder with a trailing slash, so a lookup
        // without the slash would find nothing.
        QVERIFY(excludes.excludeFilesByBase.value(sync + "sub/").contains(subList.fileName()));

        // "sub/deeper/a.tmp" is caught by the root's "*.tmp" and "sub/deeper/x.txt" by the list in
        // sub, so both lists reach down into subfolders. The bare "x.txt" lies above sub, where
        // that folder's list has no say.
        const QList<QPair<QString, bool>> cases = {
            { "sub/a.tmp", true }, { "sub/x.txt", true }, { "sub/deeper/a.tmp", true },
            { "sub/deeper/x.txt", true }, { "sub/keep.txt", false }, { "x.txt", false },
        };
        for (const auto &[path, excluded] : cases) {
            const auto traversal = excludes.traversalPatternMatch(path, ItemTypeFile);
            QCOMPARE(traversal, excluded ? LODIX_EXCLUDE_LIST : LODIX_NOT_EXCLUDED);
            // isExcluded must agree with the traversal. The last argument is false, so hidden
            // items are not excluded merely for being hidden.
            QCOMPARE(excludes.isExcluded(sync + path, sync, false), excluded);
        }
    }

    // The nearest folder's list decides first ("]" excludes and allows
    // removal), with few lists registered and with many (other folders' lists,
    // which do not apply, in between).
    void nearestFolderListDecidesFirst_data()
    {
        QTest::addColumn<int>("otherLists");
        QTest::newRow("root and one folder list") << 0;
        QTest::newRow("many folder lists") << 12;
    }
    void nearestFolderListDecidesFirst()
    {
        QFETCH(int, otherLists);
        QTemporaryDir dir;
        const QString sync = dir.path() + QLatin1Char('/');
        const auto writeFile = [&](const QString &relative, const QByteArray &content) {
            QDir().mkpath(QFileInfo(sync + relative).absolutePath());
            QFile f(sync + relative);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        };
        writeFile(QStringLiteral("sync-exclude.lst"), "*.log\n");
        // Both this pattern and the root's "*.log" match keep.log, but they give different
        // results, so the answer shows which list decided.
        writeFile(QStringLiteral("sub/deeper/.sync-exclude.lst"), "]keep.log\n");
        // These lists name keep.log without the "]". Were one of them consulted for
        // sub/deeper/keep.log, the result would be LODIX_EXCLUDE_LIST instead of
        // LODIX_EXCLUDE_AND_REMOVE.
        for (int i = 0; i < otherLists; ++i)
            writeFile(QStringLiteral("other%1/.sync-exclude.lst").arg(i), "keep.log\n");

        ExcludedFiles excludes(sync);
        excludes.addExcludeFilePath(sync + "sync-exclude.lst");
        QVERIFY(excludes.reloadExcludeFiles());
        // The parent is visited before its child, as in a real walk. The list in sub/deeper is
        // picked up when that folder itself is queried.
        for (const QString &folder : { QStringLiteral("sub"), QStringLiteral("sub/deeper") })
            QCOMPARE(excludes.traversalPatternMatch(folder, ItemTypeDirectory), LODIX_NOT_EXCLUDED);
        for (int i = 0; i < otherLists; ++i)
            QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("other%1").arg(i), ItemTypeDirectory), LODIX_NOT_EXCLUDED);
        // The root and sub/deeper have one entry each, and every other folder adds one: 2 without
        // others, 14 with twelve. The folder sub has no list and adds no entry.
        QCOMPARE(excludes.allExcludesByBase.size(), 2 + otherLists);

        // "sub/deeper/other.log" is not named in the nearest list and falls through to the root's
        // "*.log", while "sub/keep.log" lies above sub/deeper and never meets the "]" pattern.
        const QList<QPair<QString, LODIX_EXCLUDE_TYPE>> cases = {
            { "sub/deeper/keep.log", LODIX_EXCLUDE_AND_REMOVE }, { "sub/deeper/other.log", LODIX_EXCLUDE_LIST },
            { "sub/keep.log", LODIX_EXCLUDE_LIST }, { "keep.log", LODIX_EXCLUDE_LIST }, { "sub/deeper/keep.txt", LODIX_NOT_EXCLUDED },
        };
        for (const auto &[path, expected] : cases) {
            QCOMPARE(excludes.traversalPatternMatch(path, ItemTypeFile), expected);
            // isExcluded answers with a bool, so the plain and the removing exclusion both become
            // true.
            QCOMPARE(excludes.isExcluded(sync + path, sync, false), expected != LODIX_NOT_EXCLUDED);
        }
        if (otherLists > 0)
            QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("other0/keep.log"), ItemTypeFile), LODIX_EXCLUDE_LIST);
    }

    // A folder's list counts even when no system or user list is registered.
    void folderListWithoutRootLists()
    {
        QTemporaryDir dir;
        const QString sync = dir.path() + QLatin1Char('/');
        QDir().mkpath(sync + "only");
        QFile list(sync + "only/.sync-exclude.lst");
        QVERIFY(list.open(QIODevice::WriteOnly));
        list.write("secret*\n");
        list.close();

        ExcludedFiles excludes(sync);
        // No list was registered and nothing was reloaded before this call, so the query for the
        // folder must itself load the list for the next check to succeed.
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("only"), ItemTypeDirectory), LODIX_NOT_EXCLUDED);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("only/secret.txt"), ItemTypeFile), LODIX_EXCLUDE_LIST);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("secret.txt"), ItemTypeFile), LODIX_NOT_EXCLUDED);

        // A list deleted meanwhile drops out at the next reload.
        QVERIFY(QFile::remove(list.fileName()));
        // The same object is kept on purpose: its loaded "secret*" pattern has to disappear, which
        // a newly built object could not show.
        excludes.reloadExcludeFiles();
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("only/secret.txt"), ItemTypeFile), LODIX_NOT_EXCLUDED);
    }

    void lockedFilesAreExcluded()
    {
        QTemporaryDir dir;
        const QString sync = dir.path() + QLatin1Char('/');
        QFile f(sync + "busy.txt");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        ExcludedFiles excludes(sync);
        // This first answer shows that the name passes every other rule, so the different result
        // further down can come from the lock alone.
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("busy.txt"), ItemTypeFile), LODIX_NOT_EXCLUDED);

        // Another holder has it open without sharing.
        const QString longPath = FRW::FileSystem::longWinPath(sync + "busy.txt");
        // A share mode of 0 makes other attempts to open the file fail for as long as this handle
        // stays open. OPEN_EXISTING keeps the call from creating a file if the path were wrong.
        HANDLE holder = CreateFileW(reinterpret_cast<LPCWSTR>(longPath.utf16()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(holder != INVALID_HANDLE_VALUE);
        {
            TestUtils::MessageCollector log;
            QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("busy.txt"), ItemTypeFile), LODIX_EXCLUDE_LOCKED);
            QVERIFY(log.contains(QStringLiteral("is locked exluding it from sync")));
            QVERIFY(excludes.isExcluded(sync + "busy.txt", sync, false));
        }
        // A caller that tests locks itself gets the other rules only.
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("busy.txt"), ItemTypeFile, ExcludedFiles::LockTest::LeftToCaller),
                 LODIX_NOT_EXCLUDED);
        // The trailing dot is still rejected with the lock test left out, so LeftToCaller drops
        // that one test and not the name rules.
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("busy.txt."), ItemTypeFile, ExcludedFiles::LockTest::LeftToCaller),
                 LODIX_EXCLUDE_INVALID_CHAR);
        // Once the handle is closed the same object answers LODIX_NOT_EXCLUDED again, so a lock
        // result is not remembered between queries.
        CloseHandle(holder);
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("busy.txt"), ItemTypeFile), LODIX_NOT_EXCLUDED);
    }

    void wildcardsAndSlashes()
    {
        ExcludedFiles excludes(root());
        excludes.addManualExclude(QStringLiteral("a*b"));
        QCOMPARE(excludes.fullPatternMatch(QStringLiteral("a/x/b"), ItemTypeFile), LODIX_EXCLUDE_LIST);
        // The traversal compares a pattern without a slash with the last name alone. That is "b"
        // here, which "a*b" does not match, whereas the full query above lets the star run across
        // "/x/".
        QCOMPARE(excludes.traversalPatternMatch(QStringLiteral("a/x/b"), ItemTypeFile), LODIX_NOT_EXCLUDED);
        // The setting also applies to patterns added earlier: "a*b" stops matching "a/x/b" without
        // being added again, and still matches "axb".
        excludes.setWildcardsMatchSlash(false);
        QCOMPARE(excludes.fullPatternMatch(QStringLiteral("a/x/b"), ItemTypeFile), LODIX_NOT_EXCLUDED);
        QCOMPARE(excludes.fullPatternMatch(QStringLiteral("axb"), ItemTypeFile), LODIX_EXCLUDE_LIST);
    }

    void isExcludedOnDisk()
    {
        QTemporaryDir dir;
        const QString sync = dir.path() + QLatin1Char('/');
        QDir().mkpath(sync + ".git");
        QDir().mkpath(sync + "a/logs");
        for (const char *name : { ".git/config", "a/.sync-exclude.lst", "a/plain.txt", "a/logs/x.txt" }) {
            QFile f(sync + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        ExcludedFiles excludes(sync);
        excludes.addManualExclude(QStringLiteral("logs/"));

        // Outside the folder.
        QVERIFY(excludes.isExcluded(QStringLiteral("/elsewhere/x"), sync, false));
        // Hidden items, only on request.
        QVERIFY(excludes.isExcluded(sync + ".git/config", sync, true));
        QVERIFY(!excludes.isExcluded(sync + ".git/config", sync, false));
        // Even with its hidden attribute set and hidden items excluded, a folder's exclude list is
        // not treated as excluded.
        FRW::FileSystem::setFileHidden(sync + "a/.sync-exclude.lst", true);
        QVERIFY(!excludes.isExcluded(sync + "a/.sync-exclude.lst", sync, true));
        QVERIFY(!excludes.isExcluded(sync + "a/plain.txt", sync, true));
        // A folder-only pattern: the folder and everything below it.
        QVERIFY(excludes.isExcluded(sync + "a/logs", sync, false));
        QVERIFY(excludes.isExcluded(sync + "a/logs/", sync, false));
        // A file cannot match the folder-only "logs/" directly, so this result comes from its
        // parent folder. No traversal query ran before, hence isExcluded examines the parents
        // itself.
        QVERIFY(excludes.isExcluded(sync + "a/logs/x.txt", sync, false));
        // Silent exclusions count too.
        QVERIFY(excludes.isExcluded(sync + "desktop.ini", sync, false));

        // The base path compares without case where names do.
        QString otherCase = sync;
        // Index 0 holds the leading slash, so index 1 is the first letter of the path: "/tmp/..."
        // becomes "/Tmp/...". Where case matters, the path then lies outside the base folder and
        // counts as excluded.
        otherCase[1] = otherCase.at(1).toUpper();
        QCOMPARE(excludes.isExcluded(otherCase + "a/plain.txt", sync, false), !FRW::Utility::fsCasePreserving());
    }
};

HALVIK_TEST_GUILESS_MAIN(TestExcludeMatching)
#include "test_exclude_matching.moc"
