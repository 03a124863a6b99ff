// Reading exclude-list files and compiling their patterns: the file format
// (escapes, version directives, markers), the registry of list files and
// manual patterns, and the exact expressions the matcher runs.
#include "lodix/lodix_exclude.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

// Checks how exclude lists turn into regular expressions, first through the single helper steps
// and then through full reloads of real files. Data-driven slots feed their rows to escape
// expansion, wildcard conversion, trigger extraction and version directives. The later slots write
// lists into one temporary folder shared by the whole class, register their paths, reload, and
// then look at the object's per-base maps of patterns and compiled expressions. Each of these
// slots builds its own ExcludedFiles, so a list left behind by another slot has no effect until
// its path is registered again.
class TestExcludeLists : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;

    // Returns the path spelled exactly as root() plus the relative part, because the registry
    // checks compare paths as strings. Missing parent folders are created and an existing file is
    // replaced, which lets two tests reuse sub/.sync-exclude.lst. There is no Text flag, so a
    // "\r\n" in the content reaches the disk unchanged on every platform. The data is flushed when
    // the QFile goes out of scope.
    QString writeList(const QString &relativePath, const QByteArray &content)
    {
        const QString path = _dir.path() + QLatin1Char('/') + relativePath;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write %s", qPrintable(path));
        f.write(content);
        return path;
    }
    // The trailing slash matters: base folders are map keys in this form, and a lookup without it
    // would find nothing.
    QString root() const { return _dir.path() + QLatin1Char('/'); }

private slots:
    void expandEscapes_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("expanded");
        QTest::newRow("quote, hash, apostrophe") << QByteArray(R"(a\"b\#c\'d)") << QByteArray("a\"b#c'd");
        QTest::newRow("question mark") << QByteArray(R"(x\?y)") << QByteArray("x?y");
        // The raw string on the left holds seven two-character escapes, 14 bytes; the right side
        // holds the seven control bytes they become.
        QTest::newRow("control letters") << QByteArray(R"(\a\b\f\n\r\t\v)") << QByteArray("\a\b\f\n\r\t\v");
        // Escapes that are not expanded keep their backslash, so the later conversion to an
        // expression still sees it.
        QTest::newRow("unknown escape stays") << QByteArray(R"(a\xb)") << QByteArray(R"(a\xb)");
        QTest::newRow("star and bracket stay") << QByteArray(R"(\*\[)") << QByteArray(R"(\*\[)");
        // The two backslashes are consumed as a pair. If they were read one by one, the second
        // would join the n and become a line feed.
        QTest::newRow("two backslashes stay two") << QByteArray(R"(a\\n)") << QByteArray(R"(a\\n)");
        QTest::newRow("trailing backslash") << QByteArray(R"(ab\)") << QByteArray(R"(ab\)");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }
    void expandEscapes()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, expanded);
        // Works in place, so the fetched input line itself is what gets compared.
        lodix_exclude_expand_escapes(line);
        QCOMPARE(line, expanded);
    }

    void regexpSyntax_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("slash");
        QTest::addColumn<QString>("noSlash");
        // The two result columns differ only for wildcards: when they may cross folders, * becomes
        // .* and otherwise [^/]*, which stops at a slash.
        QTest::newRow("star") << "*.tmp" << R"(.*\.tmp)" << R"([^/]*\.tmp)";
        QTest::newRow("question") << "a?b" << "a.b" << "a[^/]b";
        QTest::newRow("negated class") << "[!abc]x" << "[^abc]x" << "[^abc]x";
        // Without a closing bracket there is no class, so the bracket is escaped and matches
        // itself.
        QTest::newRow("unclosed bracket") << "x[ab" << R"(x\[ab)" << R"(x\[ab)";
        QTest::newRow("slash") << "foo/bar" << R"(foo\/bar)" << R"(foo\/bar)";
        QTest::newRow("escaped star") << R"(a\*b)" << R"(a\*b)" << R"(a\*b)";
        // The backslash before an ordinary letter is taken literally and doubled: a\xb must not
        // reach the expression engine as its own \x escape.
        QTest::newRow("other escape") << R"(a\xb)" << R"(a\\xb)" << R"(a\\xb)";
        QTest::newRow("escaped backslash") << R"(a\\b)" << R"(a\\b)" << R"(a\\b)";
        QTest::newRow("trailing backslash") << R"(ab\)" << R"(ab\\)" << R"(ab\\)";
        // The escaped bracket does not end the class, which therefore holds both a and ] and is
        // closed by the second bracket.
        QTest::newRow("escaped bracket inside class") << R"([a\]]x)" << R"([a\]]x)" << R"([a\]]x)";
    }
    void regexpSyntax()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, slash);
        QFETCH(QString, noSlash);
        QCOMPARE(ExcludedFiles::convertToRegexpSyntax(pattern, true), slash);
        QCOMPARE(ExcludedFiles::convertToRegexpSyntax(pattern, false), noSlash);
    }

    // The trigger is the last path segment, shortened from the left. Everything before its last
    // inner wildcard collapses into one star, while a wildcard in the final position does not
    // count. For x/a*b*c? the segment is a*b*c?, its last inner wildcard is the second star, and
    // *c? remains.
    void bnameTrigger_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("trigger");
        QTest::newRow("plain") << "foo/bar" << "bar";
        QTest::newRow("trailing star") << "x/abc*" << "abc*";
        QTest::newRow("leading star") << "x/*bar?" << "*bar?";
        QTest::newRow("inner question") << "x/a?b" << "*b";
        QTest::newRow("several") << "x/a*b*c?" << "*c?";
    }
    void bnameTrigger()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, trigger);
        QCOMPARE(ExcludedFiles::extractBnameTrigger(pattern, true), trigger);
        // With the flag off the segment is returned whole, so the expected value is simply the
        // text after the last slash.
        QCOMPARE(ExcludedFiles::extractBnameTrigger(pattern, false), pattern.mid(pattern.lastIndexOf('/') + 1));
    }

    void versionDirectives_data()
    {
        QTest::addColumn<QByteArray>("directive");
        QTest::addColumn<bool>("keep");
        // These rows hold only while the program reports version 34.0.0: both <= and == must be
        // true for it and < must be false. A version change means updating them, and the
        // directives in listFileFormat as well.
        QTest::newRow("<= equal") << QByteArray("#!version <= 34.0.0") << true;
        QTest::newRow("< equal") << QByteArray("#!version < 34.0.0") << false;
        QTest::newRow("< higher") << QByteArray("#!version < 35.0.0") << true;
        QTest::newRow(">= higher minor") << QByteArray("#!version >= 34.1.0") << false;
        QTest::newRow("> lower") << QByteArray("#!version > 33.9.9") << true;
        QTest::newRow("== equal") << QByteArray("#!version == 34.0.0") << true;
        // A missing third part counts as zero, so 34.0 equals 34.0.0.
        QTest::newRow("== two parts") << QByteArray("#!version == 34.0") << true;
        QTest::newRow("unknown operator") << QByteArray("#!version != 1.0.0") << true;
        // Read as a comparison this would be false, since 34 is not below 1. The extra space keeps
        // the directive from being understood, and then the next line is kept.
        QTest::newRow("two spaces") << QByteArray("#!version  < 1.0.0") << true;
        // The x reads as 0, which makes the limit 34.0.0, and 34.0.0 is not below itself.
        QTest::newRow("not a number reads 0") << QByteArray("#!version < 34.x.0") << false;
    }
    void versionDirectives()
    {
        QFETCH(QByteArray, directive);
        QFETCH(bool, keep);
        ExcludedFiles excludes(root());
        QCOMPARE(excludes.versionDirectiveKeepNextLine(directive), keep);
    }

    // The whole file format through a real reload.
    void listFileFormat()
    {
        // Surrounding blanks and the carriage return are trimmed, and a bare * is dropped, while
        // *.* and an escaped star stay. A false directive drops exactly the next line, even a
        // comment: "< 1.0.0" uses itself up on "# a dropped comment", so kept-after-comment
        // survives.
        const QString list = writeList(QStringLiteral("fmt/sync-exclude.lst"),
                                       "# comment\n"
                                       "\n"
                                       "   *.tmp  \r\n"
                                       "*\n"
                                       "  *  \n"
                                       "*.*\n"
                                       "\\*\n"
                                       "#!version < 34.0.0\n"
                                       "dropped-by-version\n"
                                       "#!version < 1.0.0\n"
                                       "# a dropped comment\n"
                                       "kept-after-comment\n"
                                       "#!version >= 34.0.0\n"
                                       "kept-by-version\n"
                                       "a\\nb\n"
                                       "\\nleading-newline\n"
                                       "caf\xc3\xa9\n");
        ExcludedFiles excludes(root());
        // Registering only records the path; patterns are read and compiled by the reload. A list
        // with this file name applies to the root and not to its own fmt folder.
        excludes.addExcludeFilePath(list);
        QVERIFY(excludes.reloadExcludeFiles());

        // The leading line feed survives because trimming comes before the escapes are expanded.
        const QStringList expected = { "*.tmp", "*.*", "\\*", "kept-after-comment", "kept-by-version", "a\nb",
                                       "\nleading-newline", QString::fromUtf8("caf\xc3\xa9") };
        QCOMPARE(excludes.allExcludesByBase.value(root()), expected);
        // Both sides are sorted, so this checks content and duplicates but not order; the map
        // comparison above covers the order.
        auto active = excludes.activeExcludePatterns();
        active.sort();
        auto sorted = expected;
        sorted.sort();
        QCOMPARE(active, sorted);

        // A pattern starting with a line feed is not compiled; one with a line feed inside is.
        const auto nameExpr = excludes.nameFileExpressions.value(root()).pattern();
        // Searching for the letters alone avoids depending on how the hyphen is written in the
        // expression.
        QVERIFY(!nameExpr.contains(QStringLiteral("leading")));
        QVERIFY(excludes.nameFileExpressions.value(root()).match(QStringLiteral("a\nb")).hasMatch());
    }

    void registrationBaseFolders()
    {
        ExcludedFiles excludes(root());
        // The special name is recognised regardless of case, so this list belongs to the root
        // although it lies two folders down. The other two lists belong to the folder that holds
        // them.
        const QString upper = writeList(QStringLiteral("deep/er/SYNC-EXCLUDE.LST"), "upper\n");
        const QString folderList = writeList(QStringLiteral("sub/.sync-exclude.lst"), "inner\n");
        const QString other = writeList(QStringLiteral("sub/other.lst"), "other\n");
        excludes.addExcludeFilePath(upper);
        excludes.addExcludeFilePath(upper); // once only
        excludes.addExcludeFilePath(folderList);
        excludes.addExcludeFilePath(other);
        // The same file named another way is a second entry and is read twice.
        const QString upperAgain = root() + QStringLiteral("deep/./er/SYNC-EXCLUDE.LST");
        excludes.addExcludeFilePath(upperAgain);

        QCOMPARE(excludes.excludeFilesByBase.value(root()), (QStringList { upper, upperAgain }));
        QCOMPARE(excludes.excludeFilesByBase.value(root() + "sub/"), (QStringList { folderList, other }));
        QVERIFY(excludes.reloadExcludeFiles());
        // Patterns are not merged across files, so reading the same file twice yields the pattern
        // twice.
        QCOMPARE(excludes.allExcludesByBase.value(root()), (QStringList { "upper", "upper" }));
        QCOMPARE(excludes.allExcludesByBase.value(root() + "sub/"), (QStringList { "inner", "other" }));
    }

    void reloadFailures()
    {
        ExcludedFiles excludes(root());
        const QString missing = root() + QStringLiteral("nothere/.sync-exclude.lst");
        excludes.addExcludeFilePath(missing);
        {
            TestUtils::MessageCollector log;
            // A missing list is only logged and does not make the reload fail, unlike a list that
            // exists but cannot be opened.
            QVERIFY(excludes.reloadExcludeFiles());
            QVERIFY(log.contains(QStringLiteral("Exclude list file does not exist, skipping:")));
        }
        // A missing list leaves the registry for good.
        writeList(QStringLiteral("nothere/.sync-exclude.lst"), "late\n");
        // The file now exists, yet nothing is loaded: the earlier reload removed its path, and
        // only a new addExcludeFilePath call would bring it back.
        QVERIFY(excludes.reloadExcludeFiles());
        QVERIFY(excludes.activeExcludePatterns().isEmpty());

        // Permission bits do not stop root from reading, so the write-only file would open and the
        // failure could not be provoked that way.
        if (::geteuid() != 0) {
            const QString locked = writeList(QStringLiteral("locked/.sync-exclude.lst"), "x\n");
            QFile::setPermissions(locked, QFileDevice::WriteOwner);
            excludes.addExcludeFilePath(locked);
            TestUtils::MessageCollector log;
            QVERIFY(!excludes.reloadExcludeFiles());
            QVERIFY(log.contains(QStringLiteral("System exclude list file could not be opened:")));
        } else {
            // Root opens any file: an unopenable list is a folder of that name.
            const QString folder = root() + QStringLiteral("dirlist/.sync-exclude.lst");
            QDir().mkpath(folder);
            excludes.addExcludeFilePath(folder);
            TestUtils::MessageCollector log;
            QVERIFY(!excludes.reloadExcludeFiles());
            QVERIFY(log.contains(QStringLiteral("System exclude list file could not be opened:")));
        }
    }

    void manualExcludes()
    {
        ExcludedFiles excludes(root());
        // Trimmed to a bare star and ignored, as in a list file, without even creating an entry
        // for the base.
        excludes.addManualExclude(QStringLiteral(" * "));
        QVERIFY(excludes.allExcludesByBase.isEmpty());
        excludes.addManualExclude(QStringLiteral("*.bak"));
        excludes.addManualExclude(QStringLiteral("build/"), root() + "sub/");
        // Compiled at once, no reload needed.
        QVERIFY(excludes.nameFileExpressions.contains(root()));
        // The trailing slash limits the pattern to folders, so it is looked up in the folder
        // expressions.
        QVERIFY(excludes.nameDirExpressions.contains(root() + "sub/"));

        const QString list = writeList(QStringLiteral("manual/sync-exclude.lst"), "*.log\n");
        excludes.addExcludeFilePath(list);
        QVERIFY(excludes.reloadExcludeFiles());
        // Files first, then the manual patterns.
        QCOMPARE(excludes.allExcludesByBase.value(root()), (QStringList { "*.log", "*.bak" }));

        excludes.clearManualExcludes();
        QCOMPARE(excludes.allExcludesByBase.value(root()), QStringList { "*.log" });
        // This base had only a manual pattern, so its whole entry goes, not just the contents.
        QVERIFY(!excludes.allExcludesByBase.contains(root() + "sub/"));
    }

    // The worked example: the exact expressions of a root list and a folder list.
    void compiledExpressions()
    {
        const QString rootList = writeList(QStringLiteral("expr/sync-exclude.lst"), "*.tmp\nfoo/bar\n");
        // A leading ] puts a pattern into the excluderemove group, and the trailing slash makes it
        // apply to folders only. Both marks are stripped, leaving build.
        const QString subList = writeList(QStringLiteral("sub/.sync-exclude.lst"), "foo/bar\n]build/\n");
        ExcludedFiles excludes(root());
        excludes.addExcludeFilePath(rootList);
        excludes.addExcludeFilePath(subList);
        QVERIFY(excludes.reloadExcludeFiles());

        // a^ can never match and fills a group that has no patterns. A pattern with a slash, such
        // as foo/bar, cannot be decided from a name alone, so it appears here only through its
        // trigger, bar.
        QCOMPARE(excludes.nameFileExpressions.value(root()).pattern(),
                 QStringLiteral(R"(^(?P<exclude>.*\.tmp)$|^(?P<excluderemove>a^)$|^(?P<trigger>bar)$)"));
        // Each group has two alternatives: patterns for files and folders alike, then those for
        // folders only.
        QCOMPARE(excludes.nameDirExpressions.value(root()).pattern(),
                 QStringLiteral(R"(^(?P<exclude>.*\.tmp|a^)$|^(?P<excluderemove>a^|a^)$|^(?P<trigger>bar|a^)$)"));
        QCOMPARE(excludes.pathTraversalFileExpressions.value(root()).pattern(),
                 QStringLiteral(R"(^(?P<exclude>foo\/bar)(?:$|/)|^(?P<excluderemove>a^)(?:$|/))"));
        // Matches whole relative paths, including items below an excluded folder. The three
        // alternatives are full paths from the start, single names at any depth, and folder-only
        // names, which need a slash after them. So docs/x.tmp/y matches through the second.
        QCOMPARE(excludes.pathFileExpressions.value(root()).pattern(),
                 QStringLiteral(R"((?P<exclude>^(?:foo\/bar)(?:$|/)|(?:^|/)(?:.*\.tmp)(?:$|/)|(?:^|/)(?:a^)/))"
                                R"(|(?P<excluderemove>^(?:a^)(?:$|/)|(?:^|/)(?:a^)(?:$|/)|(?:^|/)(?:a^)/))"));

        const QString sub = root() + "sub/";
        // Paths are matched relative to the root, so patterns of a deeper base get its folder put
        // in front: foo/bar becomes sub/foo/bar.
        QCOMPARE(excludes.pathTraversalFileExpressions.value(sub).pattern(),
                 QStringLiteral(R"(^(?P<exclude>sub\/foo\/bar)(?:$|/)|^(?P<excluderemove>a^)(?:$|/))"));
        QCOMPARE(excludes.nameDirExpressions.value(sub).pattern(),
                 QStringLiteral(R"(^(?P<exclude>a^|a^)$|^(?P<excluderemove>a^|build)$|^(?P<trigger>bar|a^)$)"));

        // A "%" inside a pattern is not taken for a place marker.
        excludes.addManualExclude(QStringLiteral("%1x"));
        QVERIFY(excludes.nameFileExpressions.value(root()).pattern().contains(QStringLiteral(R"(\%1x)")));
        // An invalid QRegularExpression matches nothing, so a broken one would otherwise go
        // unnoticed.
        for (const auto &e : excludes.nameFileExpressions)
            QVERIFY(e.isValid());
    }

    void emptyListAndRecompile()
    {
        const QString empty = writeList(QStringLiteral("empty/.sync-exclude.lst"), "# nothing\n");
        ExcludedFiles excludes(root());
        excludes.addExcludeFilePath(empty);
        QVERIFY(excludes.reloadExcludeFiles());
        const QString base = root() + "empty/";
        // A list without patterns still gets an entry, but the reload compiles no expression for
        // it, so a base may be in one map and not in the other.
        QVERIFY(excludes.allExcludesByBase.contains(base));
        QVERIFY(!excludes.nameFileExpressions.contains(base));
        // Changing the setting recompiles the known bases, including the empty one. Its groups
        // then hold only fillers, so the expression exists but matches nothing.
        excludes.setWildcardsMatchSlash(false);
        QVERIFY(excludes.nameFileExpressions.contains(base));
        QVERIFY(!excludes.nameFileExpressions.value(base).match(QStringLiteral("anything")).hasMatch());
    }

    void bracketFolderNameActsAsClass()
    {
        const QString list = writeList(QStringLiteral("d[ab]/.sync-exclude.lst"), "x/y\n");
        ExcludedFiles excludes(root());
        excludes.addExcludeFilePath(list);
        QVERIFY(excludes.reloadExcludeFiles());
        // The folder prefix goes through the same conversion as the pattern, so d[ab] acts as a
        // class that matches da or db.
        const auto expr = excludes.pathTraversalFileExpressions.value(root() + "d[ab]/");
        QVERIFY(expr.match(QStringLiteral("da/x/y")).hasMatch());
        QVERIFY(!expr.match(QStringLiteral("d[ab]/x/y")).hasMatch());
    }

    void invalidClassOnlyBreaksItsBase()
    {
        // Directly after an opening bracket the engine takes ] as a member of the class, so this
        // class is never closed and the expression is invalid. The reload still succeeds, and
        // since expressions are kept per base, good/ is unaffected.
        const QString bad = writeList(QStringLiteral("bad/.sync-exclude.lst"), "[]abc\n");
        const QString good = writeList(QStringLiteral("good/.sync-exclude.lst"), "abc\n");
        ExcludedFiles excludes(root());
        excludes.addExcludeFilePath(bad);
        excludes.addExcludeFilePath(good);
        QVERIFY(excludes.reloadExcludeFiles());
        QVERIFY(!excludes.nameFileExpressions.value(root() + "bad/").isValid());
        QVERIFY(excludes.nameFileExpressions.value(root() + "good/").isValid());
    }
};

// The .moc include that follows is needed because a Q_OBJECT class is defined in this .cpp and not
// in a header.
HALVIK_TEST_GUILESS_MAIN(TestExcludeLists)
#include "test_exclude_lists.moc"
