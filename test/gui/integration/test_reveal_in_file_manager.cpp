// Revealing a path: the argument text the file manager gets through the
// platform layer's process start (recorded), with links resolved and
// missing paths starting nothing.
#include "gui/integration/revealinfilemanager.h"

#include "platform/processstart.h"
#include "testutils/testmain.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

using namespace FRW;

// Builds one temporary folder tree that the cases share, then compares what revealInFileManager
// hands to the recorded process start with text put together here. Recording is switched on once
// for the whole run, while the list of runs is emptied before each test function and each data
// row, so a count of runs belongs to one case.
class TestRevealInFileManager : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    static QString quoted(const QString &path) { return QLatin1Char('"') + QDir::toNativeSeparators(path) + QLatin1Char('"'); }

private slots:
    void initTestCase()
    {
        platform::setRecordNativeProcessRuns(true);
        QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/Sync/Docs")));
        QFile file(dir.path() + QStringLiteral("/Sync/Docs/a b.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The link leads to Docs, so "link/a b.txt" and "Sync/Docs/a b.txt" name the same file.
        QVERIFY(QFile::link(dir.path() + QStringLiteral("/Sync/Docs"), dir.path() + QStringLiteral("/link")));
    }
    void init() { platform::clearNativeProcessRuns(); }

    void argumentText_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("arguments");
        // The temporary folder may itself lie behind a link, so the expected text starts from its
        // canonical path; the tree must already exist for that.
        const QString canonical = QFileInfo(dir.path()).canonicalFilePath();
        const QString docs = canonical + QStringLiteral("/Sync/Docs");
        QTest::newRow("file selected") << dir.path() + QStringLiteral("/Sync/Docs/a b.txt") << QStringLiteral("/select,") + quoted(docs + QStringLiteral("/a b.txt"));
        QTest::newRow("folder opened") << dir.path() + QStringLiteral("/Sync/Docs") << quoted(docs);
        QTest::newRow("through a link") << dir.path() + QStringLiteral("/link/a b.txt") << QStringLiteral("/select,") + quoted(docs + QStringLiteral("/a b.txt"));
        // The doubled slash collapses, "Docs/.." cancels out and the trailing slash goes, which
        // leaves Sync/Docs.
        QTest::newRow("dots and doubled separators") << dir.path() + QStringLiteral("/Sync//Docs/../Docs/") << quoted(docs);
    }
    void argumentText()
    {
        QFETCH(QString, path);
        QFETCH(QString, arguments);
        revealInFileManager(path);
        const auto runs = platform::nativeProcessRuns();
        // A wrong count ends the function here, before at(0) could reach into an empty list.
        QCOMPARE(runs.size(), 1);
        QCOMPARE(runs.at(0).program, QStringLiteral("explorer.exe "));
        QCOMPARE(runs.at(0).nativeArguments, arguments);
        QCOMPARE(runs.at(0).waitMs, 5000);
    }

    void windowsArgumentText()
    {
        // toNativeSeparators turns slashes into backslashes only on Windows, so the expected text
        // goes through it too.
        QCOMPARE(fileManagerArguments(QStringLiteral("C:/Sync/a.txt"), false), QStringLiteral("/select,\"") + QDir::toNativeSeparators(QStringLiteral("C:/Sync/a.txt")) + QLatin1Char('"'));
        QCOMPARE(fileManagerArguments(QStringLiteral("C:/Sync"), true), QLatin1Char('"') + QDir::toNativeSeparators(QStringLiteral("C:/Sync")) + QLatin1Char('"'));
    }

    void missingPathStartsNothing()
    {
        revealInFileManager(dir.path() + QStringLiteral("/nothing here"));
        revealInFileManager(QString());
        QVERIFY(platform::nativeProcessRuns().isEmpty());
    }
};

HALVIK_TEST_MAIN(TestRevealInFileManager)
#include "test_reveal_in_file_manager.moc"
