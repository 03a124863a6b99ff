// Settling a sync conflict on real files: keeping the local version, the
// server version (asked first, Yes to All in a batch) or both under a
// numbered name, and the conflict dialog that drives it.
#include "gui/conflicts/conflictdialog.h"
#include "gui/conflicts/conflictsolver.h"

#include "guifixture.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtCore/QDirIterator>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <functional>

using namespace FRW;

namespace {

// What a message box showed, copied out because the box may be gone once it is clicked.
struct Box
{
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
};

// Answers the next message boxes in turn, each after running its action, and records what
// they showed.
struct BoxAnswerer
{
    QList<Box> seen;

    // Queue the answer before calling the code that opens the box, since a modal box holds up the
    // test until it is clicked. Only an answer that finds the queue empty starts a watch; later
    // ones are reached by watch() itself, so two answers never wait for the same box.
    void answerNext(QMessageBox::StandardButton answer, std::function<void()> before = {})
    {
        _answers.append({answer, std::move(before)});
        if (_answers.size() == 1) {
            watch();
        }
    }

private:
    struct Answer
    {
        QMessageBox::StandardButton button;
        std::function<void()> before;
    };
    QList<Answer> _answers;

    void watch()
    {
        // The callback keeps a pointer to this object, which therefore has to outlive the boxes it
        // waits for.
        GuiTest::whenWindowShows<QMessageBox>([this](QMessageBox *box) {
            // Taken off the queue first, so that what remains is the number of boxes still to
            // come.
            const Answer answer = _answers.takeFirst();
            seen.append({box->windowTitle(), box->text(), box->standardButtons()});
            // Runs with the question still open, which lets a test change files between the asking
            // and the answer.
            if (answer.before) {
                answer.before();
            }
            box->button(answer.button)->click();
            // The next watch starts only after this box was clicked, so the box now closing does
            // not use up the next answer.
            if (!_answers.isEmpty()) {
                watch();
            }
        });
    }
};

// Creates missing parent folders and replaces earlier content. QVERIFY returns only from this
// helper: a failure is recorded, but the calling test runs on.
void write(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Opened for writing without truncation, because setFileTime() needs an open file and the content
// has to stay.
void setMtime(const QString &path, const QDateTime &time)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(time, QFileDevice::FileModificationTime));
}

// Paths relative to root, with hidden files included so that leftovers of a solution show up.
// Folders are not listed, so an empty one needs a check of its own.
QStringList filesBelow(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // Cuts the root and the slash after it: "/tmp/x/inner/deep.txt" below "/tmp/x" becomes
        // "inner/deep.txt".
        out.append(it.next().mid(root.size() + 1));
    }
    // The iterator promises no order, and the tests compare whole lists.
    out.sort();
    return out;
}

// The text in parentheses marks the conflict copy. Without it the name is "report.txt", from which
// keeping both versions makes "report_1.txt".
const QString copyOfReport = QStringLiteral("report (conflicted copy 2024-05-01 101500).txt");

}

// Tests work in temporary folders of their own. Many compare the complete listing besides the
// contents, so a lost version and a stray helper file both fail. Message boxes have to be queued
// on a BoxAnswerer before solve() is called.
class TestConflictSolving : public QObject
{
    Q_OBJECT

private slots:
    void keepLocalReplacesTheBaseFile()
    {
        QTemporaryDir dir;
        const QString local = dir.filePath(copyOfReport);
        const QString remote = dir.filePath(QStringLiteral("report.txt"));
        write(local, "mine");
        write(remote, "theirs");
        ConflictSolver solver;
        solver.setLocalVersionFilename(local);
        solver.setRemoteVersionFilename(remote);
        QVERIFY(solver.solve(ConflictSolver::KeepLocalVersion));
        QCOMPARE(TestUtils::fileContents(remote), QByteArray("mine"));
        // A single file is left: the local version was moved over the base, not copied.
        QCOMPARE(filesBelow(dir.path()), QStringList{"report.txt"});

        // The conflict copy is gone now: a second try does nothing and says so.
        QVERIFY(!solver.solve(ConflictSolver::KeepLocalVersion));
        QCOMPARE(TestUtils::fileContents(remote), QByteArray("mine"));
    }

    // Two edits of one length in one second: the kept version must still
    // look changed to the sync (another time), or it never goes up.
    void keptVersionLooksChangedEvenWhenSizeAndTimeMatch()
    {
        QTemporaryDir dir;
        const QString local = dir.filePath(copyOfReport);
        const QString remote = dir.filePath(QStringLiteral("report.txt"));
        // Both files get this same time, so the time alone cannot tell them apart.
        const QDateTime second = QDateTime::fromSecsSinceEpoch(1714558500);
        // Six bytes, as many as "theirs", so the size gives no hint of a change either.
        write(local, "mine!!");
        write(remote, "theirs");
        setMtime(local, second);
        setMtime(remote, second);
        ConflictSolver solver;
        solver.setLocalVersionFilename(local);
        solver.setRemoteVersionFilename(remote);
        QVERIFY(solver.solve(ConflictSolver::KeepLocalVersion));
        QCOMPARE(TestUtils::fileContents(remote), QByteArray("mine!!"));
        // A plain move would carry the old time along, equal to that of the replaced base; the
        // solver has to set another one.
        QVERIFY(QFileInfo(remote).lastModified() != second);
    }

    void failedMoveShowsTheErrorAndMovesNothing()
    {
        QTemporaryDir dir;
        const QString local = dir.filePath(copyOfReport);
        write(local, "mine");
        ConflictSolver solver;
        solver.setLocalVersionFilename(local);
        // The parent folders do not exist, so the move has to fail.
        solver.setRemoteVersionFilename(dir.filePath(QStringLiteral("no/such/folder/report.txt")));
        BoxAnswerer boxes;
        boxes.answerNext(QMessageBox::Ok);
        QVERIFY(!solver.solve(ConflictSolver::KeepLocalVersion));
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen.first().title, QStringLiteral("Error"));
        QVERIFY2(boxes.seen.first().text.startsWith(QStringLiteral("Moving file failed:\n\n")), qPrintable(boxes.seen.first().text));
        // The fixed heading alone is not enough; a reason has to follow it.
        QVERIFY(boxes.seen.first().text.size() > QStringLiteral("Moving file failed:\n\n").size());
        QCOMPARE(boxes.seen.first().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(TestUtils::fileContents(local), QByteArray("mine"));
    }

    void keepServerDeletesOnlyAfterYes_data()
    {
        QTest::addColumn<bool>("isDirectory");
        QTest::newRow("file") << false;
        QTest::newRow("folder tree") << true;
    }
    void keepServerDeletesOnlyAfterYes()
    {
        QFETCH(bool, isDirectory);
        QTemporaryDir dir;
        // The angle brackets test the escaping: put into the rich text of the question as they
        // are, they would be read as a bold tag.
        const QString local = dir.filePath(QStringLiteral("a<b>_conflict-20240501-101500"));
        if (isDirectory) {
            write(local + QStringLiteral("/inner/deep.txt"), "deep");
            write(local + QStringLiteral("/top.txt"), "top");
        } else {
            write(local, "mine");
        }
        ConflictSolver solver;
        solver.setLocalVersionFilename(local);

        BoxAnswerer boxes;
        boxes.answerNext(QMessageBox::No);
        // Answering No counts as not solved, and the conflict stays for another try.
        QVERIFY(!solver.solve(ConflictSolver::KeepRemoteVersion));
        QVERIFY(QFileInfo::exists(local));
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen.first().title, QStringLiteral("Confirm deletion"));
        const QString expected = isDirectory
            ? QStringLiteral("Do you want to delete the directory <i>a&lt;b&gt;_conflict-20240501-101500</i> and all its contents permanently?")
            : QStringLiteral("Do you want to delete the file <i>a&lt;b&gt;_conflict-20240501-101500</i> permanently?");
        QCOMPARE(boxes.seen.first().text, expected);
        QCOMPARE(boxes.seen.first().buttons, QMessageBox::Yes | QMessageBox::No);
        if (isDirectory) {
            QCOMPARE(filesBelow(local), (QStringList{"inner/deep.txt", "top.txt"}));
        }

        // The queue is empty again after the first box, so this call starts a new watch.
        boxes.answerNext(QMessageBox::Yes);
        // The same solver can be used again after a refusal; it asks anew and does not remember
        // the No.
        QVERIFY(solver.solve(ConflictSolver::KeepRemoteVersion));
        QVERIFY(!QFileInfo::exists(local));
        QCOMPARE(filesBelow(dir.path()), QStringList());
    }

    // A program saves into the conflict copy while the user is asked whether to delete it:
    // the saved change is not what the user agreed to lose. The copy stays, whole, at its
    // name, nothing else is left beside it, and the user is told.
    void keepServerKeepsACopyChangedWhileAsked()
    {
        QTemporaryDir dir;
        const QString local = dir.filePath(copyOfReport);
        write(local, "mine");
        ConflictSolver solver;
        solver.setLocalVersionFilename(local);
        BoxAnswerer boxes;
        // The copy is rewritten while the question is open, before Yes is clicked, so the consent
        // was given for the older content.
        boxes.answerNext(QMessageBox::Yes, [&] { write(local, "mine, saved while asked"); });
        boxes.answerNext(QMessageBox::Ok);
        // False in spite of the Yes, because the conflict copy is still there.
        QVERIFY(!solver.solve(ConflictSolver::KeepRemoteVersion));
        QCOMPARE(TestUtils::fileContents(local), QByteArray("mine, saved while asked"));
        // Also shows that nothing was left under a temporary name.
        QCOMPARE(filesBelow(dir.path()), QStringList{copyOfReport});
        QCOMPARE(boxes.seen.size(), 2);
        QCOMPARE(boxes.seen.last().title, QStringLiteral("File changed"));
    }

    // While the user is asked whether to delete a conflict folder, a program saves into it: a
    // file changed deep down and a new one in a new folder. Both stay, with the folders that
    // hold them; everything else that was seen goes, and the user is told.
    void keepServerKeepsWhatChangedInAFolderWhileAsked()
    {
        QTemporaryDir dir;
        const QString local = dir.filePath(QStringLiteral("photos_conflict-20240501-101500"));
        write(local + QStringLiteral("/inner/deep.txt"), "deep");
        write(local + QStringLiteral("/inner/other.txt"), "other");
        write(local + QStringLiteral("/top.txt"), "top");
        // An empty folder is part of what was seen before the question, so it has to go as well.
        QVERIFY(QDir().mkpath(local + QStringLiteral("/empty")));
        ConflictSolver solver;
        solver.setLocalVersionFilename(local);
        BoxAnswerer boxes;
        boxes.answerNext(QMessageBox::Yes, [&] {
            // Changes a file known before the question, while the next line adds one that was not
            // there: two different ways of no longer matching what the user agreed to delete.
            write(local + QStringLiteral("/inner/deep.txt"), "deep, saved while asked");
            write(local + QStringLiteral("/new/fresh.txt"), "fresh");
        });
        boxes.answerNext(QMessageBox::Ok);
        QVERIFY(!solver.solve(ConflictSolver::KeepRemoteVersion));
        // Of the folder "inner" only the changed file remains; "other.txt" beside it was unchanged
        // and is gone, as is "top.txt".
        QCOMPARE(filesBelow(local), (QStringList{"inner/deep.txt", "new/fresh.txt"}));
        QCOMPARE(TestUtils::fileContents(local + QStringLiteral("/inner/deep.txt")), QByteArray("deep, saved while asked"));
        QCOMPARE(TestUtils::fileContents(local + QStringLiteral("/new/fresh.txt")), QByteArray("fresh"));
        // Checked by itself because filesBelow() does not report folders.
        QVERIFY(!QFileInfo::exists(local + QStringLiteral("/empty")));
        QCOMPARE(boxes.seen.size(), 2);
        QCOMPARE(boxes.seen.last().title, QStringLiteral("Folder changed"));
        QVERIFY2(boxes.seen.last().text.contains(QStringLiteral("<i>photos_conflict-20240501-101500</i>")), qPrintable(boxes.seen.last().text));
    }

    // A conflict copy that is a link to a folder or a file elsewhere: the link goes, never
    // what it points at.
    void keepServerRemovesALinkNotWhatItPointsAt_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("folder") << QStringLiteral("album");
        QTest::newRow("file") << QStringLiteral("album/one.jpg");
    }
    void keepServerRemovesALinkNotWhatItPointsAt()
    {
        QFETCH(QString, target);
        QTemporaryDir dir;
        QTemporaryDir elsewhere;
        write(elsewhere.filePath(QStringLiteral("album/one.jpg")), "one");
        const QString local = dir.filePath(QStringLiteral("photos_conflict-20240501-101500"));
        // The conflict copy itself is the link, and its target lies in another temporary folder,
        // where any damage would show.
        QVERIFY(QFile::link(elsewhere.filePath(target), local));
        ConflictSolver solver;
        solver.setLocalVersionFilename(local);
        BoxAnswerer boxes;
        boxes.answerNext(QMessageBox::Yes);
        QVERIFY(solver.solve(ConflictSolver::KeepRemoteVersion));
        // isSymLink() looks at the link itself, whereas exists() follows it and would also be
        // false for a link left dangling.
        QVERIFY(!QFileInfo(local).isSymLink());
        // filesBelow() would miss a link to a folder. This listing takes every kind of entry, and
        // System adds broken links.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot), QStringList());
        QCOMPARE(TestUtils::fileContents(elsewhere.filePath(QStringLiteral("album/one.jpg"))), QByteArray("one"));
        QCOMPARE(boxes.seen.size(), 1);
    }

    // A file saved where a solution puts a file, after the solver's last look there and just
    // before the move: into the base file the local version replaces, as a new base file
    // where none was, or at the free numbered name keeping both takes. Whatever was saved
    // stays, and so does every version of the conflict.
    void fileSavedWhereTheSolutionMovesMeanwhileIsKept_data()
    {
        QTest::addColumn<int>("solution");
        QTest::addColumn<bool>("baseBefore");
        QTest::addColumn<bool>("solved");
        QTest::addColumn<QStringList>("files"); // name=content, sorted by name
        QTest::addColumn<QString>("box");
        // The save overwrites "theirs" in the base before the move, so two versions are left to
        // keep: "mine" takes the base name and the saved text moves on to the numbered name. The
        // conflict counts as solved, and the box only informs.
        QTest::newRow("keep local, base saved into")
            << int(ConflictSolver::KeepLocalVersion) << true << true
            << QStringList{"report.txt=mine", "report_1.txt=saved meanwhile"} << "File changed";
        // The solver saw no base, so the file that appears there must not be overwritten: the move
        // fails and the conflict copy stays. It is listed first because a space sorts before a
        // dot.
        QTest::newRow("keep local, base made where none was")
            << int(ConflictSolver::KeepLocalVersion) << false << false
            << QStringList{copyOfReport + "=mine", "report.txt=saved meanwhile"} << "Error";
        // The number 1 was free when the solver looked. Once it is taken the solution gives up
        // with an error and does not go on to "report_2.txt".
        QTest::newRow("keep both, numbered name taken")
            << int(ConflictSolver::KeepBothVersions) << true << false
            << QStringList{copyOfReport + "=mine", "report.txt=theirs", "report_1.txt=saved meanwhile"} << "Error";
    }
    void fileSavedWhereTheSolutionMovesMeanwhileIsKept()
    {
        QFETCH(int, solution);
        QFETCH(bool, baseBefore);
        QFETCH(bool, solved);
        QFETCH(QStringList, files);
        QFETCH(QString, box);
        QTemporaryDir dir;
        write(dir.filePath(copyOfReport), "mine");
        if (baseBefore) {
            write(dir.filePath(QStringLiteral("report.txt")), "theirs");
        }
        ConflictSolver solver;
        solver.setLocalVersionFilename(dir.filePath(copyOfReport));
        solver.setRemoteVersionFilename(dir.filePath(QStringLiteral("report.txt")));
        int saves = 0;
        // The slot runs inside the solver's emit, so the file is written before the solver carries
        // on with its move.
        QObject::connect(&solver, &ConflictSolver::aboutToChange, &solver, [&](const QString &path) {
            // Only the first announcement writes, but each one is counted, so the check for 1
            // below also proves that the signal came just once.
            if (saves++ == 0) {
                write(path, "saved meanwhile");
            }
        });
        BoxAnswerer boxes;
        boxes.answerNext(QMessageBox::Ok);
        // The data column holds a plain int, hence the cast back to the enum.
        QCOMPARE(solver.solve(ConflictSolver::Solution(solution)), solved);
        QCOMPARE(saves, 1);
        QStringList found;
        for (const QString &name : filesBelow(dir.path())) {
            found.append(name + QLatin1Char('=') + QString::fromUtf8(TestUtils::fileContents(dir.filePath(name))));
        }
        QCOMPARE(found, files);
        // The wait allows for a box that shows up only after solve() has returned.
        QTRY_COMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen.first().title, box);
    }

    // A base name too long for the name the replaced base is kept under is noted beside it;
    // the version saved into the base meanwhile, moved on to the numbered name, takes the note
    // along: nothing is left hidden.
    void aLongBaseSavedIntoMeanwhileLeavesNoNote()
    {
        QTemporaryDir dir;
        // 245 letters and ".txt" make 249 characters. File systems commonly allow 255, which
        // leaves little room for an addition to the name.
        const QString base = QString(245, QLatin1Char('r')) + QStringLiteral(".txt");
        // Sized for the conflict copy: 215 letters, 36 characters of marker and 4 of extension add
        // up to exactly 255.
        const QString stem = QString(215, QLatin1Char('r'));
        // The number goes on the stem of the conflict copy, not on that of the longer base, so
        // this name has only 221 characters.
        const QString numbered = stem + QStringLiteral("_1.txt");
        write(dir.filePath(stem + QStringLiteral(" (conflicted copy 2024-05-01 101500).txt")), "mine");
        write(dir.filePath(base), "theirs");
        ConflictSolver solver;
        solver.setLocalVersionFilename(dir.filePath(stem + QStringLiteral(" (conflicted copy 2024-05-01 101500).txt")));
        solver.setRemoteVersionFilename(dir.filePath(base));
        int saves = 0;
        QObject::connect(&solver, &ConflictSolver::aboutToChange, &solver, [&](const QString &path) {
            // Writes at the first announcement only; a later one must not put the text at the next
            // path as well.
            if (saves++ == 0)
                write(path, "saved meanwhile");
        });
        BoxAnswerer boxes;
        boxes.answerNext(QMessageBox::Ok);
        QVERIFY(solver.solve(ConflictSolver::KeepLocalVersion));
        QStringList expected{base, numbered};
        // The names differ first at character 216, where the underscore sorts before "r", so the
        // numbered name moves to the front.
        expected.sort();
        // The listing includes hidden files, so a note left behind would show up here.
        QCOMPARE(filesBelow(dir.path()), expected);
        QCOMPARE(TestUtils::fileContents(dir.filePath(base)), QByteArray("mine"));
        QCOMPARE(TestUtils::fileContents(dir.filePath(numbered)), QByteArray("saved meanwhile"));
        QTRY_COMPARE(boxes.seen.size(), 1);
    }

    void yesToAllAnswersTheRestOfTheBatch()
    {
        QTemporaryDir dir;
        QStringList copies;
        for (const char *name : {"a_conflict-1.txt", "b_conflict-1.txt", "c_conflict-1.txt"}) {
            copies.append(dir.filePath(QLatin1String(name)));
            write(copies.last(), "x");
        }
        write(dir.filePath(QStringLiteral("keep.txt")), "keep");
        BoxAnswerer boxes;
        // One answer for three deletions: a second question would find nobody to click it.
        boxes.answerNext(QMessageBox::YesToAll);
        bool yesToAll = false;
        for (const QString &copy : copies) {
            // Every conflict gets a new solver, so the consent has to be carried from one to the
            // next by the variable outside the loop.
            ConflictSolver solver;
            // This flag brings the Yes to All button into the question; the single deletions above
            // offer only Yes and No.
            solver.setIsBulkSolution(true);
            solver.setYesToAllRequested(yesToAll);
            solver.setLocalVersionFilename(copy);
            QVERIFY(solver.solve(ConflictSolver::KeepRemoteVersion));
            // False going into the first round, where the box turns it to true; the second and
            // third solver start with true and delete without asking.
            yesToAll = solver.yesToAllRequested();
        }
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen.first().buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::YesToAll);
        // The file that is no conflict copy survives the batch.
        QCOMPARE(filesBelow(dir.path()), QStringList{"keep.txt"});
    }

    void keepBothNumbersTheLocalVersion_data()
    {
        QTest::addColumn<QString>("conflictCopy");
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("numbered");
        // The marker is dropped and the number goes in front of the extension.
        QTest::newRow("extension") << copyOfReport << QStringList{"report.txt"} << "report_1.txt";
        // Numbers are tried upwards until a name is free: 1 exists, so 2 is used.
        QTest::newRow("first number taken") << copyOfReport << QStringList{"report.txt", "report_1.txt"} << "report_2.txt";
        // The only dot is in the folder name and must not be taken for the start of an extension;
        // the number belongs at the end of the file name.
        QTest::newRow("dot in the folder only") << "notes.d/README_conflict-20240501-101500" << QStringList{"notes.d/README"}
                                                << "notes.d/README_1";
        QTest::newRow("no extension") << "Makefile (conflicted copy 2024-05-01 101500)" << QStringList{"Makefile"} << "Makefile_1";
    }
    void keepBothNumbersTheLocalVersion()
    {
        QFETCH(QString, conflictCopy);
        QFETCH(QStringList, existing);
        QFETCH(QString, numbered);
        QTemporaryDir dir;
        for (const QString &name : existing) {
            // Each file holds its own name as content, so the check after solving shows if one was
            // overwritten or swapped.
            write(dir.filePath(name), name.toUtf8());
        }
        write(dir.filePath(conflictCopy), "mine");
        ConflictSolver solver;
        // No server version is set: the numbered name is worked out from the conflict copy alone.
        solver.setLocalVersionFilename(dir.filePath(conflictCopy));
        QVERIFY(solver.solve(ConflictSolver::KeepBothVersions));
        QCOMPARE(TestUtils::fileContents(dir.filePath(numbered)), QByteArray("mine"));
        for (const QString &name : existing) {
            QCOMPARE(TestUtils::fileContents(dir.filePath(name)), name.toUtf8());
        }
        QStringList expected = existing;
        expected.append(numbered);
        expected.sort();
        QCOMPARE(filesBelow(dir.path()), expected);
    }

    void keepBothRefusesAFileWithoutConflictMarker()
    {
        QTemporaryDir dir;
        QTemporaryDir workingDir;
        const QString previous = QDir::currentPath();
        // Without a marker no target name can be derived. In an empty working folder, a file moved
        // to a relative name by mistake would be noticed.
        QDir::setCurrent(workingDir.path());
        const QString plain = dir.filePath(QStringLiteral("plain.txt"));
        write(plain, "mine");
        ConflictSolver solver;
        solver.setLocalVersionFilename(plain);
        const bool solved = solver.solve(ConflictSolver::KeepBothVersions);
        // Restored before the first check, because a failing QVERIFY leaves the function at once
        // and later tests would run in a folder that is already removed.
        QDir::setCurrent(previous);
        QVERIFY(!solved);
        QCOMPARE(TestUtils::fileContents(plain), QByteArray("mine"));
        QCOMPARE(filesBelow(dir.path()), QStringList{"plain.txt"});
        QCOMPARE(filesBelow(workingDir.path()), QStringList());
    }

    void dialogSettlesWhatIsTicked()
    {
        QTemporaryDir dir;
        const QString local = dir.filePath(copyOfReport);
        const QString remote = dir.filePath(QStringLiteral("report.txt"));
        write(local, QByteArray(2048, 'm'));
        write(remote, "theirs");
        // Two days old against one day for the server version, so the server version is the newer
        // one and its time is the one in bold.
        setMtime(local, QDateTime::currentDateTime().addDays(-2));
        setMtime(remote, QDateTime::currentDateTime().addDays(-1));

        ConflictDialog dialog;
        // A name with tags in it: the heading has to show them as characters, which is why its
        // text format is checked too.
        dialog.setBaseFilename(QStringLiteral("<b>report.txt</b>"));
        dialog.setLocalVersionFilename(local);
        dialog.setRemoteVersionFilename(remote);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));

        auto *heading = dialog.findChild<QLabel *>(QStringLiteral("conflictMessage"));
        QCOMPARE(heading->text(), QStringLiteral("Conflicting versions of <b>report.txt</b>."));
        QCOMPARE(heading->textFormat(), Qt::PlainText);
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("localVersionSize"))->text(), QLocale().formattedDataSize(2048, 2));
        QVERIFY(dialog.findChild<QLabel *>(QStringLiteral("remoteVersionMtime"))->font().bold());
        QVERIFY(!dialog.findChild<QLabel *>(QStringLiteral("localVersionMtime"))->font().bold());
        // The link carries the file's URL with its HTML characters escaped, since the label shows
        // rich text.
        QVERIFY(dialog.findChild<QLabel *>(QStringLiteral("localVersionLink"))->text().contains(QUrl::fromLocalFile(local).toString().toHtmlEscaped()));

        auto *ok = dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok);
        // Both are check boxes in spite of their names, so they can be ticked together, which is
        // how keeping both versions is chosen.
        auto *localBox = dialog.findChild<QCheckBox *>(QStringLiteral("localVersionRadio"));
        auto *remoteBox = dialog.findChild<QCheckBox *>(QStringLiteral("remoteVersionRadio"));
        QVERIFY(!ok->isEnabled());
        QCOMPARE(ok->text(), QStringLiteral("Keep selected version"));
        // Called directly, past the disabled button: with nothing ticked the dialog has to stay
        // open by itself.
        dialog.accept();
        QVERIFY(dialog.isVisible());

        // The click goes near the left edge, where the tick mark is; the middle of a wide box may
        // lie outside the part that reacts.
        QTest::mouseClick(localBox, Qt::LeftButton, {}, QPoint(5, localBox->height() / 2));
        QCOMPARE(ok->text(), QStringLiteral("Keep local version"));
        QTest::mouseClick(remoteBox, Qt::LeftButton, {}, QPoint(5, remoteBox->height() / 2));
        QCOMPARE(ok->text(), QStringLiteral("Keep both versions"));
        // Unticks the local version again, which leaves only the server version chosen.
        QTest::mouseClick(localBox, Qt::LeftButton, {}, QPoint(5, localBox->height() / 2));
        QCOMPARE(ok->text(), QStringLiteral("Keep server version"));
        // Ticks it once more, so the dialog is accepted with both versions chosen.
        QTest::mouseClick(localBox, Qt::LeftButton, {}, QPoint(5, localBox->height() / 2));
        QVERIFY(ok->isEnabled());

        QTest::mouseClick(ok, Qt::LeftButton);
        QTRY_VERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // The local version became "report_1.txt" and the base kept its name, just as when the
        // solver is called without the dialog.
        QCOMPARE(filesBelow(dir.path()), (QStringList{"report.txt", "report_1.txt"}));
        QCOMPARE(TestUtils::fileContents(remote), QByteArray("theirs"));
    }

    void dialogStaysOpenWhenTheConflictCopyIsGone()
    {
        QTemporaryDir dir;
        const QString remote = dir.filePath(QStringLiteral("report.txt"));
        write(remote, "theirs");
        ConflictDialog dialog;
        dialog.setBaseFilename(QStringLiteral("report.txt"));
        // This file is never created, as if the copy had been removed before the dialog opened.
        dialog.setLocalVersionFilename(dir.filePath(copyOfReport));
        dialog.setRemoteVersionFilename(remote);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.findChild<QCheckBox *>(QStringLiteral("localVersionRadio"))->setChecked(true);
        // The choice is valid but solving it fails, so the dialog must not close as if the
        // conflict were settled.
        dialog.accept();
        QVERIFY(dialog.isVisible());
        QCOMPARE(TestUtils::fileContents(remote), QByteArray("theirs"));
        // A missing file has no time to show, so the label stays empty.
        QVERIFY(dialog.findChild<QLabel *>(QStringLiteral("localVersionMtime"))->text().isEmpty());
    }
};

HALVIK_TEST_MAIN(TestConflictSolving)
#include "test_conflict_solving.moc"
