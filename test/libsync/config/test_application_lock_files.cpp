// Lock files that office suites and creative applications leave beside an
// open document: which names are lock files, and which document they lock.
#include "libsync/config/filesystem.h"
#include "testutils/testmain.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

using namespace FRW;
using FileSystem::FileLockingInfo;

namespace {
// Creates the file empty, or empties one that is already there. A failed QVERIFY in here returns
// from this helper alone, so the calling test is marked as failed but runs on.
void touch(const QString &path)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
}
}

// The tests work in two stages, as the functions they call do: a rule is first read from the name
// of a lock file, then path and rule together give the document and its lock state. The tests that
// need files make their own temporary folder, so their order does not matter.
class TestApplicationLockFiles : public QObject
{
    Q_OBJECT

private slots:
    void lockFileRules_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("rule");
        QTest::newRow("office ~$") << "/docs/~$report.docx" << "~$";
        QTest::newRow("office .~lock.") << "/docs/.~lock.report.odt#" << ".~lock.";
        QTest::newRow("affinity") << "/art/report.docx~lock~" << "~lock~";
        // The rule comes back in lower case however the name is written, and ".dwl2" must not be
        // taken for the shorter ".dwl".
        QTest::newRow("autocad dwl2") << "/cad/drawing.DWL2" << ".dwl2";
        QTest::newRow("autocad dwl") << "/cad/drawing.dwl" << ".dwl";
        QTest::newRow("indesign") << "/print/~Brochure~x(.idlk" << ".idlk";
        QTest::newRow("premiere upper case") << "/video/cut.PRLOCK" << ".prlock";
        QTest::newRow("plain text") << "/docs/notes.txt" << "";
        // There is no file name after the last slash, so the result is the empty rule.
        QTest::newRow("slashes only") << "///" << "";
    }
    void lockFileRules()
    {
        QFETCH(QString, path);
        QTEST(FileSystem::filePathLockFilePatternMatch(path), "rule");
    }

    void documentExtensions()
    {
        QVERIFY(FileSystem::isMatchingOfficeFileExtension(QStringLiteral("report.docx")));
        // The office check minds upper and lower case, while the three checks below accept
        // upper-case endings.
        QVERIFY(!FileSystem::isMatchingOfficeFileExtension(QStringLiteral("REPORT.DOCX")));
        // A name without a dot has no extension, even if it spells one.
        QVERIFY(!FileSystem::isMatchingOfficeFileExtension(QStringLiteral("docx")));
        QVERIFY(FileSystem::isMatchingAffinityDocumentExtension(QStringLiteral("ART.AFPHOTO")));
        QVERIFY(FileSystem::isMatchingAutoCADDocumentExtension(QStringLiteral("plan.DWG")));
        QVERIFY(FileSystem::isMatchingAdobeDocumentExtension(QStringLiteral("book.INDD")));
        QVERIFY(FileSystem::isMatchingAdobeDocumentExtension(QStringLiteral("edit.prproj")));
        QVERIFY(!FileSystem::isMatchingAdobeDocumentExtension(QStringLiteral("idlk")));
    }

    void officeDocuments()
    {
        QTemporaryDir dir;
        const QString report = dir.filePath(QStringLiteral("report.odt"));
        const QString lock = dir.filePath(QStringLiteral(".~lock.report.odt#"));
        touch(report);
        touch(lock);
        // Taking ".~lock." from the front and "#" from the end of ".~lock.report.odt#" leaves
        // "report.odt", which stands in the same folder.
        auto info = FileSystem::lockFileTargetFilePath(lock, FileSystem::filePathLockFilePatternMatch(lock));
        QCOMPARE(info.documentPath, report);
        QCOMPARE(info.lockState, qint32(FileLockingInfo::Locked));
        QFile::remove(lock);
        // The rule is given by hand here. The document is still known from the name, and the
        // missing lock file makes it Unlocked.
        info = FileSystem::lockFileTargetFilePath(lock, QStringLiteral(".~lock."));
        QCOMPARE(info.lockState, qint32(FileLockingInfo::Unlocked));
        // Without the rule nothing is found.
        info = FileSystem::lockFileTargetFilePath(lock, QString());
        QVERIFY(info.documentPath.isEmpty());
        QCOMPARE(info.lockState, qint32(FileLockingInfo::Undetermined));

        // A shortened name: the document is found by containment.
        const QString docx = dir.filePath(QStringLiteral("report.docx"));
        const QString shortLock = dir.filePath(QStringLiteral("~$port.docx"));
        touch(docx);
        touch(shortLock);
        info = FileSystem::lockFileTargetFilePath(shortLock, QStringLiteral("~$"));
        // Without "~$" the lock name is "port.docx". That is contained in "report.docx" but not in
        // "report.odt", which also stands in this folder.
        QCOMPARE(info.documentPath, docx);
        QCOMPARE(info.lockState, qint32(FileLockingInfo::Locked));
    }

    void autoCadNeedsBothLocksGone()
    {
        QTemporaryDir dir;
        const QString dwg = dir.filePath(QStringLiteral("drawing.dwg"));
        const QString dwl = dir.filePath(QStringLiteral("drawing.dwl"));
        const QString dwl2 = dir.filePath(QStringLiteral("drawing.dwl2"));
        touch(dwg);
        touch(dwl);
        touch(dwl2);
        QCOMPARE(FileSystem::lockFileTargetFilePath(dwl, QStringLiteral(".dwl")).lockState, qint32(FileLockingInfo::Locked));
        QFile::remove(dwl);
        // With drawing.dwl gone but drawing.dwl2 still there, the document is found and its state
        // stays open. Reporting Unlocked at this point would be too early.
        auto info = FileSystem::lockFileTargetFilePath(dwl, QStringLiteral(".dwl"));
        QCOMPARE(info.documentPath, dwg);
        QCOMPARE(info.lockState, qint32(FileLockingInfo::Undetermined));
        QFile::remove(dwl2);
        QCOMPARE(FileSystem::lockFileTargetFilePath(dwl, QStringLiteral(".dwl")).lockState, qint32(FileLockingInfo::Unlocked));
        // No other.dwg exists in the folder, so there is no document to name.
        QVERIFY(FileSystem::lockFileTargetFilePath(dir.filePath(QStringLiteral("other.dwl")), QStringLiteral(".dwl")).documentPath.isEmpty());
    }

    void adobeAndAffinity()
    {
        QTemporaryDir dir;
        const QString indd = dir.filePath(QStringLiteral("Brochure.indd"));
        touch(indd);
        const QString idlk = dir.filePath(QStringLiteral("~Brochure~x(.idlk"));
        touch(idlk);
        auto info = FileSystem::lockFileTargetFilePath(idlk, QStringLiteral(".idlk"));
        // The document name stands between the two tildes: "~Brochure~x(.idlk" gives "Brochure",
        // and the folder holds Brochure.indd.
        QCOMPARE(info.documentPath, indd);
        QCOMPARE(info.lockState, qint32(FileLockingInfo::Locked));
        const QString noParen = dir.filePath(QStringLiteral("~Brochure~1ab2c3.idlk"));
        touch(noParen);
        // This lock name has no opening parenthesis, so no document is reported although
        // Brochure.indd is there.
        QVERIFY(FileSystem::lockFileTargetFilePath(noParen, QStringLiteral(".idlk")).documentPath.isEmpty());

        const QString art = dir.filePath(QStringLiteral("poster.afdesign"));
        touch(art);
        // The suffix "~lock~" is cut from the path to get the document. The lock file itself was
        // never created, hence Unlocked below.
        info = FileSystem::lockFileTargetFilePath(art + QStringLiteral("~lock~"), QStringLiteral("~lock~"));
        QCOMPARE(info.documentPath, art);
        QCOMPARE(info.lockState, qint32(FileLockingInfo::Unlocked));
    }

    void lockFilesInFolder()
    {
        QTemporaryDir dir;
        for (const char *name : {"~$a.docx", ".~lock.b.odt#", "c.dwl", "notes.txt", "d.docx"})
            touch(dir.filePath(QLatin1String(name)));
        // A folder whose name fits a lock file rule must not appear in the result.
        QDir().mkpath(dir.filePath(QStringLiteral("~$folder.docx")));
        QStringList found = FileSystem::findAllLockFilesInDir(dir.path());
        // Sorting makes the comparison independent of the listing order. The paths share their
        // folder, so the first character of the name decides: "." before "c" before "~".
        found.sort();
        QCOMPARE(found, (QStringList {dir.filePath(QStringLiteral(".~lock.b.odt#")), dir.filePath(QStringLiteral("c.dwl")),
                                      dir.filePath(QStringLiteral("~$a.docx"))}));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestApplicationLockFiles)
#include "test_application_lock_files.moc"
