// What a folder does with its user and with office programs, against the
// in-process development server: the question before a run removes every
// file (the real box, both answers), the old journal that cannot be removed
// (asked through the folder manager's signal, answered by the program's box),
// and an office lock file that locks the
// document on the server and unlocks it when it goes.
#include "folderfixture.h"

#include "gui/folders/folderwatcher.h"
#include "gui/folderwiring.h"
#include "gui/massdeletionquestions.h"
#include "testutils/testmain.h"

#include <QtCore/QTimer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

using namespace FRW;
using namespace FolderTest;

class TestFolderUserQuestionsAndLocks : public QObject
{
    Q_OBJECT

private slots:
    void removeAllFiles_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("keep");
        QTest::newRow("proceed") << "proceedButton" << false;
        QTest::newRow("keep") << "keepButton" << true;
    }
    // All local files deleted: the box asks; proceeding deletes them on the
    // server, keeping brings them back from the server.
    void removeAllFiles()
    {
        QFETCH(QString, button);
        QFETCH(bool, keep);
        FolderManFixture f;
        ConfigFile().setPromptDeleteFiles(true);
        MassDeletionQuestions questions;
        FolderQuestions::setInstance(&questions);
        f.putFile("a.txt", "a");
        f.putFile("d/b.txt", "b");
        Folder *folder = f.add("s", "Sync");
        QVERIFY(f.run(folder));
        QVERIFY(QFile::exists(folder->path() + "d/b.txt"));

        for (const QString &name : {QStringLiteral("hello.txt"), QStringLiteral("a.txt"), QStringLiteral("d")})
            QVERIFY(QFileInfo(folder->path() + name).isDir() ? QDir(folder->path() + name).removeRecursively() : QFile::remove(folder->path() + name));
        f.folderMan->scheduleFolder(folder);
        auto *box = GuiTest::waitForWindow<QMessageBox>();
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), QStringLiteral("Remove all files?"));
        QVERIFY(box->text().startsWith(QStringLiteral("A large number of files in your local '")));
        QCOMPARE(box->findChild<QPushButton *>("proceedButton")->text(), QStringLiteral("Proceed with Deletion"));
        QCOMPARE(box->findChild<QPushButton *>("keepButton")->text(), QStringLiteral("Restore Files from Server"));
        QVERIFY(folder->syncPaused());
        const QString shots = qEnvironmentVariable("HALVIK_SCREENSHOT_DIR");
        if (!shots.isEmpty())
            QVERIFY(box->grab().save(shots + QStringLiteral("/remove-all-files.png")));

        QTest::mouseClick(box->findChild<QPushButton *>(button), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!folder->syncPaused(), 10000);
        if (keep) {
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(folder->path() + "d/b.txt") && QFile::exists(folder->path() + "hello.txt"), 30000);
            QVERIFY(f.model.node(SyncTest::user, "a.txt"));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!f.model.node(SyncTest::user, "a.txt") && !f.model.node(SyncTest::user, "d"), 30000);
            QVERIFY(!QFile::exists(folder->path() + "hello.txt"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!f.folderMan->isAnySyncRunning(), 30000);
        FolderQuestions::setInstance(nullptr);
    }

    void journalThatStays_data()
    {
        QTest::addColumn<bool>("answered");
        QTest::addColumn<bool>("retry");
        QTest::newRow("retry once it is free") << true << true;
        QTest::newRow("abort") << true << false;
        QTest::newRow("nobody answers") << false << false;
    }
    // An old journal that cannot be removed (here a folder in its place):
    // the folder manager asks through its signal, and the program's box
    // offers to try again, which adds the folder once the path is free, or to
    // give up, which adds none. Without an answer no folder is added.
    void journalThatStays()
    {
        QFETCH(bool, answered);
        QFETCH(bool, retry);
        FolderManFixture f;
        std::unique_ptr<FolderManWiring> wiring;
        if (answered)
            wiring = std::make_unique<FolderManWiring>(f.folderMan.get());
        FolderDefinition definition = f.definition("s", "Sync");
        definition.journalPath = definition.defaultJournalPath(f.state->account());
        const QString journal = definition.absoluteJournalPath();
        QVERIFY(QDir().mkpath(journal + "/held"));
        QSignalSpy asked(f.folderMan.get(), &FolderMan::journalRemovalFailed);

        QString title;
        QString text;
        QTimer answer;
        answer.setSingleShot(true);
        connect(&answer, &QTimer::timeout, [&] {
            auto *box = GuiTest::waitForWindow<QMessageBox>();
            if (!box)
                return;
            title = box->windowTitle();
            text = box->text();
            if (retry)
                QDir(journal).removeRecursively();
            QTest::mouseClick(box->button(retry ? QMessageBox::Retry : QMessageBox::Abort), Qt::LeftButton);
        });
        if (answered)
            answer.start(0);
        Folder *folder = f.folderMan->addFolder(f.state.data(), definition);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().first().toString(), journal);
        QCOMPARE(folder != nullptr, retry);
        QCOMPARE(QFileInfo(journal).isDir(), !retry);
        if (answered) {
            QCOMPARE(title, QStringLiteral("Could not reset folder state"));
            QCOMPARE(text, QStringLiteral("An old sync journal \"%1\" was found, but could not be removed. Please make sure that no application is currently using it.").arg(journal));
        } else {
            QVERIFY(title.isEmpty());
        }
    }

    // An office program's lock file locks the document on the server; its
    // removal unlocks it. Each change is followed by a run of the folder.
    void officeLockFile()
    {
        FolderManFixture f;
        f.putFile("report.odt", "document");
        Folder *folder = f.add("s", "Sync");
        QVERIFY(f.run(folder));
        QTRY_VERIFY_WITH_TIMEOUT(folder->folderWatcher()->isReady(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.folderMan->isAnySyncRunning(), 30000);

        const QString lockFile = folder->path() + ".~lock.report.odt#";
        {
            QFile file(lockFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("alice\n");
        }
        QTRY_COMPARE_WITH_TIMEOUT(f.requests("LOCK", f.davPath("report.odt")).size(), 1, 10000);
        QCOMPARE(f.requests("LOCK", f.davPath("report.odt")).first().status, 200);
        SyncJournalFileRecord record;
        QTRY_VERIFY_WITH_TIMEOUT(folder->journalDb()->getFileRecord(QStringLiteral("report.odt"), &record) && record._lockstate._locked, 10000);
        QCOMPARE(record._lockstate._lockOwnerId, QStringLiteral("alice"));

        QVERIFY(QFile::remove(lockFile));
        QTRY_COMPARE_WITH_TIMEOUT(f.requests("UNLOCK", f.davPath("report.odt")).size(), 1, 10000);
        QCOMPARE(f.requests("UNLOCK", f.davPath("report.odt")).first().status, 200);
        QTRY_VERIFY_WITH_TIMEOUT(folder->journalDb()->getFileRecord(QStringLiteral("report.odt"), &record) && !record._lockstate._locked, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.folderMan->isAnySyncRunning(), 30000);
    }
};

HALVIK_TEST_MAIN(TestFolderUserQuestionsAndLocks)
#include "test_folder_user_questions_and_locks.moc"
