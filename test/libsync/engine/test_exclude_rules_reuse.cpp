// A run over files that the journal knows and that changed nowhere does not
// match them against the exclude rules again when the rules are those a
// complete earlier run found no known item excluded by. Whole runs against
// the in-process development server: whatever the rules did in between, an
// item they exclude stays excluded, run after run, and the stored rules
// come back only after a complete run that excluded no known item.

#include "testutils/syncfixture.h"
#include "testutils/testmain.h"

#include "libsync/config/configfile.h"

using namespace FRW;
using SyncTest::SyncFixture;

namespace {
const QString fingerprintKey = QStringLiteral("exclude_rules_fingerprint");

// What a change of rules leaves in the journal after its first run.
enum class Stored { Same, Cleared, Other, Any };

struct RulesFixture : SyncFixture
{
    QString userList;

    RulesFixture()
    {
        // A user's own list, registered like the system list.
        QVERIFY(QDir().mkpath(tempDir.path() + QStringLiteral("/user")));
        userList = tempDir.path() + QStringLiteral("/user/sync-exclude.lst");
        writeUserList("# nothing yet\n");
        engine->excludedFiles().addExcludeFilePath(userList);
        engine->excludedFiles().addManualExclude(QStringLiteral("*.log"));
        engine->excludedFiles().reloadExcludeFiles();
    }

    void writeUserList(const QByteArray &text)
    {
        QFile file(userList);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    qint64 stored() const { return journal->keyValueStoreGetInt(fingerprintKey, 0); }
};

using Change = std::function<void(RulesFixture &)>;
}

Q_DECLARE_METATYPE(Change)
Q_DECLARE_METATYPE(Stored)

class TestExcludeRulesReuse : public QObject
{
    Q_OBJECT

    QTemporaryDir _configDir;

private slots:
    void initTestCase() { QVERIFY(ConfigFile::setConfDir(_configDir.path())); }

    void rulesChanges_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<Stored>("stored");
        // The files that the changed rules exclude, reported as ignored in every run.
        QTest::addColumn<QStringList>("excluded");

        const QString a = QStringLiteral("a.txt");
        const QString b = QStringLiteral("b.txt");
        const QString c = QStringLiteral("sub/c.txt");
        const QString log = QStringLiteral("x.log");

        QTest::newRow("unchanged") << Change([](RulesFixture &) {}) << Stored::Same << QStringList{log};
        QTest::newRow("pattern added") << Change([](RulesFixture &f) { f.engine->excludedFiles().addManualExclude(QStringLiteral("a.txt")); })
                                       << Stored::Cleared << QStringList{a, log};
        QTest::newRow("pattern changed") << Change([](RulesFixture &f) {
            f.engine->excludedFiles().clearManualExcludes();
            f.engine->excludedFiles().addManualExclude(QStringLiteral("b.*"));
        }) << Stored::Cleared << QStringList{b};
        // x.log, excluded until now, is new to the journal and goes up.
        QTest::newRow("pattern removed") << Change([](RulesFixture &f) { f.engine->excludedFiles().clearManualExcludes(); })
                                         << Stored::Other << QStringList();
        QTest::newRow("hidden files setting toggled") << Change([](RulesFixture &f) { f.engine->setIgnoreHiddenFiles(true); })
                                                      << Stored::Other << QStringList{log};
        QTest::newRow("user exclude file edited") << Change([](RulesFixture &f) {
            f.writeUserList("c.txt\n");
            QVERIFY(f.engine->excludedFiles().reloadExcludeFiles());
        }) << Stored::Cleared << QStringList{c, log};
        // Found during the walk: below it every item is matched whatever is stored.
        QTest::newRow("folder's own list added") << Change([](RulesFixture &f) { f.localWrite(QStringLiteral("sub/.sync-exclude.lst"), "c.txt\n"); })
                                                 << Stored::Any << QStringList{c, log};
        QTest::newRow("root list added") << Change([](RulesFixture &f) { f.localWrite(QStringLiteral(".sync-exclude.lst"), "b.txt\n"); })
                                         << Stored::Cleared << QStringList{b, log};
        // x.log gets a record under rules that let it through; back under the
        // first rules it is excluded again although those were stored once.
        QTest::newRow("changed for a run, then back") << Change([](RulesFixture &f) {
            f.engine->excludedFiles().clearManualExcludes();
            f.engine->excludedFiles().addManualExclude(QStringLiteral("b.txt"));
            QVERIFY(f.sync());
            QVERIFY(f.serverExists(QStringLiteral("x.log")));
            QVERIFY(f.record(QStringLiteral("x.log")).isValid());
            QCOMPARE(f.stored(), qint64(0));
            f.engine->excludedFiles().clearManualExcludes();
            f.engine->excludedFiles().addManualExclude(QStringLiteral("*.log"));
        }) << Stored::Cleared << QStringList{log};
    }

    void rulesChanges()
    {
        QFETCH(Change, change);
        QFETCH(Stored, stored);
        QFETCH(QStringList, excluded);

        RulesFixture f;
        f.serverPut(QStringLiteral("a.txt"), "a");
        f.serverPut(QStringLiteral("b.txt"), "b");
        f.serverMkdir(QStringLiteral("sub"));
        f.serverPut(QStringLiteral("sub/c.txt"), "c");
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("x.log"), "log");
        QVERIFY(f.sync());
        QVERIFY(!f.serverExists(QStringLiteral("x.log")));
        const qint64 first = f.stored();
        QVERIFY(first != 0);
        // A run under the same rules keeps them, and reports the same.
        QCOMPARE(ignoredInRun(f), QStringList{QStringLiteral("x.log")});
        QCOMPARE(f.stored(), first);

        change(f);
        if (QTest::currentTestFailed())
            return;
        excluded.sort();
        QCOMPARE(ignoredInRun(f), excluded);
        switch (stored) {
        case Stored::Same:
            QCOMPARE(f.stored(), first);
            break;
        case Stored::Cleared:
            QCOMPARE(f.stored(), qint64(0));
            break;
        case Stored::Other:
            QVERIFY(f.stored() != 0);
            QVERIFY(f.stored() != first);
            break;
        case Stored::Any:
            break;
        }
        // Runs with nothing changed go on reporting what the rules exclude.
        QCOMPARE(ignoredInRun(f), excluded);
        QCOMPARE(ignoredInRun(f), excluded);

        // Every file changes here: what the rules exclude never goes up, the rest does.
        const QStringList files{QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("sub/c.txt"), QStringLiteral("x.log")};
        QMap<QString, QByteArray> before;
        for (const auto &path : files) {
            before.insert(path, f.serverData(path));
            f.localWrite(path, "edited " + path.toUtf8());
        }
        QCOMPARE(ignoredInRun(f), excluded);
        for (const auto &path : files) {
            if (excluded.contains(path)) {
                QVERIFY2(f.serverData(path) == before.value(path), qPrintable(path));
            } else {
                QVERIFY2(f.serverData(path) == "edited " + path.toUtf8(), qPrintable(path + QStringLiteral(": ") + f.serverData(path)));
            }
        }
        QVERIFY(f.syncErrors.isEmpty());
    }

private:
    // Runs one sync; the files of the tree that it reported as ignored, sorted.
    static QStringList ignoredInRun(RulesFixture &f)
    {
        QStringList ignored;
        const auto connection = QObject::connect(f.engine.get(), &SyncEngine::itemDiscovered, f.engine.get(), [&ignored](const SyncFileItemPtr &item) {
            if (item->_instruction == LODIX_INSTRUCTION_IGNORE && !item->_file.endsWith(QLatin1String(".lst")))
                ignored.append(item->_file);
        });
        const bool ok = f.sync();
        QObject::disconnect(connection);
        if (!ok)
            return {QStringLiteral("(the run failed)")};
        ignored.sort();
        return ignored;
    }
};

HALVIK_TEST_GUILESS_MAIN(TestExcludeRulesReuse)
#include "test_exclude_rules_reuse.moc"
