// Files a crash left at the hidden name they were moved aside to: the next run brings each one
// back at its own name, or beside what took that name as a conflict copy, and removes only a
// copy of the very bytes that stand at the name. Nothing stays hidden, nothing is overwritten.

#include "testutils/syncfixture.h"
#include "testutils/testmain.h"

#include "common/filesystemkeptaside.h"
#include "libsync/config/filesystem.h"
#include "libsync/engine/keptasiderecovery.h"
#include "libsync/propagation/propagatedownload.h"

#include <QtTest/QTest>

using namespace FRW;
using namespace SyncTest;

namespace {

enum class NameHolds { Nothing, OtherContent, SameContent };

// How the note beside a kept file with a cut name was left.
enum class Note { AsWritten, None, Torn };

// Past the time a move aside of this process may still hold its file.
QDateTime settledNow()
{
    return QDateTime::currentDateTimeUtc().addSecs(keptAsideSettleTime.count() + 60);
}

QStringList entries(const QString &folder, const QString &pattern)
{
    return QDir(folder).entryList({pattern}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

struct Crash {};

// The process dies while the code's own removal holds the file moved aside: what the move
// left stays as it is. Returns where the file was kept.
QString crashWhileMovedAside(const QString &path)
{
    const QString keptAt = replacedFileBackupName(createDownloadTmpFileName(path));
    try {
        FileSystem::removeFileAsSeen(path, keptAt, [](const QString &) -> bool { throw Crash(); });
    } catch (const Crash &) {
        return keptAt;
    }
    return QString();
}

}

Q_DECLARE_METATYPE(NameHolds)
Q_DECLARE_METATYPE(Note)

class TestFilesKeptAsideByACrash : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("LANG", "en_US.UTF-8");
        qputenv("TZ", "UTC");
    }

    // Every name the code keeps a file under leads back to the name it came from (but for a
    // name cut to fit, which leads to its first part), and fits the name limit with its note.
    void namesTheKeepersGiveLeadBack()
    {
        const QString twoByteLetters(127, QChar(0xfc));
        const QString fourByteLetters = QString::fromUtf8("\xf0\x9f\x99\x82").repeated(63);
        for (const QString &name : {QStringLiteral("a.txt"), QStringLiteral(".hidden"), QStringLiteral("x"), QString(255, QLatin1Char('n')),
                 twoByteLetters, fourByteLetters}) {
            for (int draw = 0; draw < 100; ++draw) {
                const QString kept = QFileInfo(replacedFileBackupName(createDownloadTmpFileName(QStringLiteral("docs/") + name))).fileName();
                QVERIFY2(FileSystem::keptAsideNoteName(kept).toUtf8().size() <= 255, qPrintable(kept));
                const QString original = FileSystem::keptAsideOriginalName(kept);
                QVERIFY2(!original.isEmpty() && name.startsWith(original), qPrintable(kept));
                QVERIFY(!original.back().isHighSurrogate());
                if (name.toUtf8().size() < 200)
                    QCOMPARE(original, name);
                // Kept again from its kept name (a placeholder kept aside while a file goes back).
                QCOMPARE(FileSystem::keptAsideOriginalName(QFileInfo(replacedFileBackupName(kept)).fileName()), original);
            }
        }
    }

    // Only names of the kept form are taken for kept files: any other is the user's, or a
    // temporary file, and is never moved.
    void keptNameForm_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("original");
        QTest::newRow("a file") << ".a.txt.~kept1234" << "a.txt";
        QTest::newRow("one digit") << ".a.~kept0" << "a";
        QTest::newRow("a hidden file") << "..profile.~kept12" << ".profile";
        QTest::newRow("a name holding the marker") << ".a.~kept1.txt.~kept5" << "a.~kept1.txt";
        QTest::newRow("five digits") << ".a.txt.~kept12345" << "";
        QTest::newRow("no digits") << ".a.txt.~kept" << "";
        QTest::newRow("a letter after") << ".a.txt.~kept12a" << "";
        QTest::newRow("not hidden") << "a.txt.~kept12" << "";
        QTest::newRow("no name") << ".~kept12" << "";
        QTest::newRow("a dot for a name") << "...~kept12" << "";
        QTest::newRow("a download's temporary file") << ".a.txt.~3fa" << "";
        QTest::newRow("a user's file") << "kept.txt" << "";
    }
    void keptNameForm()
    {
        QFETCH(QString, name);
        QFETCH(QString, original);
        QCOMPARE(FileSystem::keptAsideOriginalName(name), original);
    }

    void decision_data()
    {
        QTest::addColumn<bool>("settled");
        QTest::addColumn<int>("atName");
        QTest::addColumn<int>("outcome");
        const auto row = [](const char *name, bool settled, KeptAsideNameHolds at, KeptAsideOutcome outcome) {
            QTest::newRow(name) << settled << int(at) << int(outcome);
        };
        row("name free", true, KeptAsideNameHolds::Nothing, KeptAsideOutcome::PutBack);
        row("name taken by other content", true, KeptAsideNameHolds::SomethingElse, KeptAsideOutcome::ConflictCopy);
        row("name taken by the same bytes", true, KeptAsideNameHolds::SameContent, KeptAsideOutcome::RemovedDuplicate);
        row("moved moments ago, name free", false, KeptAsideNameHolds::Nothing, KeptAsideOutcome::Left);
        row("moved moments ago, same bytes", false, KeptAsideNameHolds::SameContent, KeptAsideOutcome::Left);
    }
    void decision()
    {
        QFETCH(bool, settled);
        QFETCH(int, atName);
        QFETCH(int, outcome);
        QCOMPARE(int(decideKeptAside(settled, KeptAsideNameHolds(atName))), outcome);
    }

    void settling_data()
    {
        QTest::addColumn<qint64>("changedSecsAgo");
        QTest::addColumn<qint64>("processStartedSecsAgo");
        QTest::addColumn<bool>("settled");
        const qint64 settle = keptAsideSettleTime.count();
        QTest::newRow("before this process began") << qint64(10) << qint64(5) << true;
        QTest::newRow("since this process began, moments ago") << qint64(5) << qint64(1000) << false;
        QTest::newRow("since this process began, long ago") << settle << qint64(10 * settle) << true;
        QTest::newRow("a second short") << settle - 1 << qint64(10 * settle) << false;
        QTest::newRow("in the future") << qint64(-100) << qint64(10) << false;
    }
    void settling()
    {
        QFETCH(qint64, changedSecsAgo);
        QFETCH(qint64, processStartedSecsAgo);
        QFETCH(bool, settled);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        QCOMPARE(isKeptAsideSettled(now.addSecs(-changedSecsAgo), now.addSecs(-processStartedSecsAgo), now), settled);
    }

    // A run after a crash that left a file or a folder moved aside, as the code names it.
    void crashLeftoversComeBack_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("keptFolder");
        QTest::addColumn<NameHolds>("atName");
        QTest::newRow("name free") << QString() << false << NameHolds::Nothing;
        QTest::newRow("name taken by other content") << QString() << false << NameHolds::OtherContent;
        QTest::newRow("name taken by the same content") << QString() << false << NameHolds::SameContent;
        QTest::newRow("in a subfolder, name free") << QStringLiteral("docs/sub/") << false << NameHolds::Nothing;
        QTest::newRow("in a subfolder, name taken") << QStringLiteral("docs/sub/") << false << NameHolds::OtherContent;
        QTest::newRow("a folder, name free") << QStringLiteral("docs/") << true << NameHolds::Nothing;
        QTest::newRow("a folder, name taken") << QStringLiteral("docs/") << true << NameHolds::OtherContent;
    }
    void crashLeftoversComeBack()
    {
        QFETCH(QString, folder);
        QFETCH(bool, keptFolder);
        QFETCH(NameHolds, atName);

        SyncFixture f;
        f.serverMkdir(QStringLiteral("docs"));
        f.serverMkdir(QStringLiteral("docs/sub"));
        const QString name = folder + (keptFolder ? QStringLiteral("d") : QStringLiteral("a.txt"));
        const QString kept = folder + (keptFolder ? QStringLiteral(".d.~kept42") : QStringLiteral(".a.txt.~kept123"));
        if (keptFolder) {
            f.serverMkdir(name);
            f.serverPut(name + QStringLiteral("/inner.txt"), "inside");
        } else {
            f.serverPut(name, "synced a");
        }
        QVERIFY(f.sync());
        QVERIFY2(f.differences().isEmpty(), qPrintable(f.differences()));

        // The crash came between the move aside and the move back.
        switch (atName) {
        case NameHolds::Nothing:
            f.localMove(name, kept);
            break;
        case NameHolds::SameContent:
            QVERIFY(QFile::copy(f.local(name), f.local(kept)));
            break;
        case NameHolds::OtherContent:
            if (keptFolder) {
                f.localMkdir(kept);
                f.localWrite(kept + QStringLiteral("/mine.txt"), "the user's");
            } else {
                f.localWrite(kept, "the user's edit");
            }
            break;
        }
        const QByteArray atNameBefore = keptFolder ? QByteArray() : f.localData(name);
        const QString folderPath = f.local(folder);
        f.engine->setClock(settledNow);
        QVERIFY(f.sync());
        // A run after the one that brought them back has nothing to do.
        QVERIFY(f.sync());

        QVERIFY2(entries(folderPath, QStringLiteral("*.~kept*")).isEmpty(), qPrintable(entries(folderPath, QStringLiteral("*.~kept*")).join(u',')));
        // What the server had stays, and what came back is known to both sides.
        QVERIFY2(f.differences().isEmpty(), qPrintable(f.differences()));
        if (keptFolder)
            QCOMPARE(f.serverData(name + QStringLiteral("/inner.txt")), QByteArray("inside"));
        else
            QCOMPARE(f.serverData(name), atName == NameHolds::Nothing ? QByteArray("synced a") : atNameBefore);

        const QStringList copies = entries(folderPath, keptFolder ? QStringLiteral("d (conflicted copy *)") : QStringLiteral("a (conflicted copy *).txt"));
        if (atName != NameHolds::OtherContent) {
            QVERIFY2(copies.isEmpty(), qPrintable(copies.join(u',')));
            return;
        }
        QCOMPARE(copies.size(), 1);
        QVERIFY(Utility::isConflictFile(copies.first()));
        if (keptFolder)
            QCOMPARE(f.localData(folder + copies.first() + QStringLiteral("/mine.txt")), QByteArray("the user's"));
        else
            QCOMPARE(f.localData(folder + copies.first()), QByteArray("the user's edit"));
    }

    // A name longer than a kept name leaves room for is kept under its first part; the note
    // beside it brings it back whole. A file kept without a sound note (by an earlier version,
    // or with its note torn) still comes back, under the first part.
    void aNameCutToFitComesBackWhole_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<NameHolds>("atName");
        QTest::addColumn<Note>("note");
        const QString letters = QString(246, QLatin1Char('l')) + QStringLiteral(".txt");
        QTest::newRow("name free") << letters << NameHolds::Nothing << Note::AsWritten;
        QTest::newRow("name taken by the same content") << letters << NameHolds::SameContent << Note::AsWritten;
        QTest::newRow("kept without a note") << letters << NameHolds::Nothing << Note::None;
        QTest::newRow("a torn note") << letters << NameHolds::Nothing << Note::Torn;
        // Fewer letters than a cut leaves, more bytes than the name limit leaves.
        QTest::newRow("two-byte letters") << QString(123, QChar(0xfc)) + QStringLiteral(".txt") << NameHolds::Nothing << Note::AsWritten;
    }
    void aNameCutToFitComesBackWhole()
    {
        QFETCH(QString, fileName);
        QFETCH(NameHolds, atName);
        QFETCH(Note, note);

        SyncFixture f;
        f.serverMkdir(QStringLiteral("docs"));
        const QString name = QStringLiteral("docs/") + fileName;
        f.serverPut(name, "long");
        QVERIFY(f.sync());

        const QString keptAt = crashWhileMovedAside(f.local(name));
        QVERIFY(!keptAt.isEmpty());
        QVERIFY(!f.localExists(name));
        const QString cut = FileSystem::keptAsideOriginalName(QFileInfo(keptAt).fileName());
        QVERIFY2(cut.size() < fileName.size(), qPrintable(cut));
        const QString notePath = FileSystem::keptAsideNoteName(keptAt);
        QVERIFY(QFileInfo::exists(notePath));
        if (note == Note::None)
            QVERIFY(QFile::remove(notePath));
        if (note == Note::Torn)
            QVERIFY(QFile::resize(notePath, 10));
        if (atName == NameHolds::SameContent) {
            // As the sync left it: no change to upload.
            QFile copy(keptAt);
            QVERIFY(copy.copy(f.local(name)));
            QFile atName(f.local(name));
            QVERIFY(atName.open(QIODevice::ReadWrite));
            QVERIFY(atName.setFileTime(QFileInfo(keptAt).lastModified(), QFileDevice::FileModificationTime));
        }

        f.engine->setClock(settledNow);
        QVERIFY(f.sync());
        QVERIFY(f.sync());

        const QString docs = f.local(QStringLiteral("docs/"));
        QVERIFY2(entries(docs, QStringLiteral("*.~kept*")).isEmpty(), qPrintable(entries(docs, QStringLiteral("*.~kept*")).join(u',')));
        QVERIFY2(f.differences().isEmpty(), qPrintable(f.differences()));
        const QString cutPath = QStringLiteral("docs/") + cut;
        if (note == Note::AsWritten) {
            QCOMPARE(f.serverData(name), QByteArray("long"));
            QVERIFY(!f.serverExists(cutPath));
        } else {
            // Nothing lost, though under the first part of its name.
            QCOMPARE(f.serverData(cutPath), QByteArray("long"));
        }
    }

    // A note is believed only with the name it ends and with the first part the kept name holds.
    void notedName_data()
    {
        QTest::addColumn<QByteArray>("note");
        QTest::addColumn<QString>("cut");
        QTest::addColumn<QString>("name");
        QTest::newRow("whole") << QByteArray("abcdef\n") << "abc" << "abcdef";
        QTest::newRow("whole, not ASCII") << QByteArray("\xc3\xbc\xc3\xbc" "ber\n") << QString::fromUtf8("\xc3\xbc\xc3\xbc") << QString::fromUtf8("\xc3\xbc\xc3\xbc" "ber");
        QTest::newRow("torn") << QByteArray("abcd") << "abc" << "";
        QTest::newRow("empty") << QByteArray() << "abc" << "";
        QTest::newRow("two lines") << QByteArray("abcd\nabce\n") << "abc" << "";
        QTest::newRow("another name's") << QByteArray("xbcdef\n") << "abc" << "";
        QTest::newRow("no longer than the cut") << QByteArray("abc\n") << "abc" << "";
        QTest::newRow("a path") << QByteArray("abc/../../x\n") << "abc" << "";
        QTest::newRow("not UTF-8") << QByteArray("abc\xff\n") << "abc" << "";
    }
    void notedName()
    {
        QFETCH(QByteArray, note);
        QFETCH(QString, cut);
        QFETCH(QString, name);
        QCOMPARE(FileSystem::keptAsideNotedName(note, cut), name);
    }

    // The code's removal that completes, or puts the file back, takes its note with it; a note
    // whose file went back by other means goes at a later run.
    void notesGoWithTheirFiles()
    {
        SyncFixture f;
        const QString name = QString(250, QLatin1Char('g'));
        f.serverPut(name, "g");
        QVERIFY(f.sync());
        const auto notes = [&] { return entries(f.localPath, QStringLiteral("*.~kept*~")); };

        const auto removal = [&](bool asSeen) {
            return FileSystem::removeFileAsSeen(f.local(name), replacedFileBackupName(createDownloadTmpFileName(f.local(name))),
                [asSeen](const QString &) { return asSeen; });
        };
        QCOMPARE(removal(false), FileSystem::SeenFileRemoval::PutBack);
        QVERIFY2(notes().isEmpty(), qPrintable(notes().join(u',')));

        const QString keptAt = crashWhileMovedAside(f.local(name));
        QVERIFY(QDir().rename(keptAt, f.local(name)));
        QCOMPARE(notes().size(), 1);
        f.engine->setClock(settledNow);
        QVERIFY(f.sync());
        QVERIFY2(notes().isEmpty(), qPrintable(notes().join(u',')));
        QCOMPARE(f.localData(name), QByteArray("g"));

        QCOMPARE(removal(true), FileSystem::SeenFileRemoval::Removed);
        QVERIFY2(notes().isEmpty(), qPrintable(notes().join(u',')));
    }

    // Several kept under one name: the first goes back, an equal one goes, another stays as a
    // copy; none overwrites another.
    void severalKeptUnderOneName()
    {
        SyncFixture f;
        f.serverPut(QStringLiteral("b.txt"), "b");
        QVERIFY(f.sync());
        f.localMove(QStringLiteral("b.txt"), QStringLiteral(".b.txt.~kept1"));
        f.localWrite(QStringLiteral(".b.txt.~kept2"), "another b");
        QVERIFY(QFile::copy(f.local(QStringLiteral(".b.txt.~kept1")), f.local(QStringLiteral(".b.txt.~kept3"))));
        f.localWrite(QStringLiteral(".b.txt.~kept4"), "a third b");
        f.engine->setClock(settledNow);
        QVERIFY(f.sync());

        QCOMPARE(f.localData(QStringLiteral("b.txt")), QByteArray("b"));
        QVERIFY(entries(f.localPath, QStringLiteral("*.~kept*")).isEmpty());
        QByteArrayList copies;
        for (const QString &copy : entries(f.localPath, QStringLiteral("b (conflicted copy *).txt")))
            copies << f.localData(copy);
        std::sort(copies.begin(), copies.end());
        QCOMPARE(copies, QByteArrayList({"a third b", "another b"}));
        QCOMPARE(f.serverData(QStringLiteral("b.txt")), QByteArray("b"));
    }

    // One this process moved aside moments ago may still be in a move's hands: it stays for a
    // later run, which brings it back.
    void movedAsideMomentsAgoWaits()
    {
        SyncFixture f;
        f.serverPut(QStringLiteral("c.txt"), "c");
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral(".c.txt.~kept9"), "being replaced");
        QVERIFY(f.sync());
        QVERIFY(f.localExists(QStringLiteral(".c.txt.~kept9")));
        // A run of its own is due once it counts as a crash's.
        QVERIFY(f.engine->delayedSyncs().timerForFile(QStringLiteral(".c.txt.~kept9")));

        f.engine->setClock(settledNow);
        QVERIFY(f.sync());
        QVERIFY(!f.localExists(QStringLiteral(".c.txt.~kept9")));
        QCOMPARE(f.localData(QStringLiteral("c.txt")), QByteArray("c"));
        QCOMPARE(entries(f.localPath, QStringLiteral("c (conflicted copy *).txt")).size(), 1);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestFilesKeptAsideByACrash)
#include "test_files_kept_aside_by_a_crash.moc"
