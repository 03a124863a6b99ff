// The ignore-list editor on a real sync folder: the user list survives a
// round trip through the table (legacy marker dropped, "]" and backslash
// forms kept, read-only rows never written), OK makes every folder list the
// server again and queues it, and a failed write keeps the old list.
#include "../syncfolderfixture.h"
#include "settingspagefixture.h"

#include "gui/settings/ignorelisteditor.h"
#include "gui/settings/ignorelisttablewidget.h"
#include "gui/settings/settingsswitch.h"
#include "testutils/testmain.h"

#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>


using namespace FRW;

// The tests share one synced folder and drive the editor through its own widgets: each writes the
// user list file, opens an editor on it, clicks, and then compares the file's bytes, the table,
// the folder queue or the journal. Each test writes its own list first, so none builds on the
// patterns an earlier one left. OK starts a sync, and the last two tests wait for its end, so that
// no run goes on into what follows.
class TestIgnoreListEditor : public QObject
{
    Q_OBJECT

    std::unique_ptr<SyncFolderTest::FolderFixture> _f;

    static QString userList() { return ConfigFile().excludeFile(ConfigFile::UserListScope); }
    // Bytes go out as given, with no line-ending change. The file closes on return, so an editor
    // opened afterwards reads the full text. A failed QVERIFY leaves just this helper, not the
    // test that called it.
    static void writeUserList(const QByteArray &text)
    {
        QFile file(userList());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    // A file that cannot be opened and an empty one both give an empty array.
    static QByteArray readUserList()
    {
        QFile file(userList());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // One string per row: the pattern from column 0, with " [del]" added when the box in column 1
    // is ticked. A ticked row with an empty pattern therefore reads " [del]".
    static QStringList patterns(QTableWidget *table)
    {
        QStringList out;
        for (int r = 0; r < table->rowCount(); ++r)
            out << table->item(r, 0)->text() + (table->item(r, 1)->checkState() == Qt::Checked ? QStringLiteral(" [del]") : QString());
        return out;
    }
    static void pressOk(IgnoreListEditor &editor)
    {
        QTest::mouseClick(editor.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    }

private slots:
    void initTestCase()
    {
        // The file lies in a subfolder so that the journal gets a "docs" record, whose etag a
        // later test compares.
        _f = std::make_unique<SyncFolderTest::FolderFixture>();
        _f->writeLocal(QStringLiteral("docs/a.txt"), "a");
        QVERIFY(_f->sync());
    }
    void cleanupTestCase() { _f.reset(); }

    void userListRoundTrip()
    {
        // Eight lines give five user rows: the comment, the marker and the blank line are dropped,
        // "]" becomes a ticked row with an empty pattern, and the last line counts without its
        // line feed.
        writeUserList("# comment\n\\#*#\n\n]deletable\n]\n\\#hash\nplain\nlast-without-line-feed");
        IgnoreListEditor editor;
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        auto *table = editor.findChild<QTableWidget *>(QStringLiteral("tableWidget"));
        // The first three rows are not in the file written above; user rows start at index 3.
        QCOMPARE(patterns(table),
            (QStringList{QStringLiteral(".lodix_journal.db*"), QStringLiteral("._sync_*.db*"), QStringLiteral(".sync_*.db*"),
                QStringLiteral("deletable [del]"), QStringLiteral(" [del]"), QStringLiteral("\\#hash"), QStringLiteral("plain"),
                QStringLiteral("last-without-line-feed")}));

        // A read-only row cannot be removed.
        auto *remove = editor.findChild<QPushButton *>(QStringLiteral("removePushButton"));
        table->setCurrentCell(0, 0);
        QVERIFY(!remove->isEnabled());
        // Row 6 is "plain". The click goes to the viewport because visualRect() gives viewport
        // coordinates.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(6, 0)).center());
        QVERIFY(remove->isEnabled());
        QTest::mouseClick(remove, Qt::LeftButton);

        // A new pattern starting with "#" is typed into the dialog.
        QTimer typer;
        // The dialog runs inside the click on the add button, so only a timer started beforehand
        // can fill it in. It repeats because the dialog is not there yet at the first ticks.
        typer.setInterval(20);
        connect(&typer, &QTimer::timeout, this, [] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                if (auto *input = qobject_cast<QInputDialog *>(w); input && input->isVisible()) {
                    input->setTextValue(QStringLiteral("#new"));
                    input->accept();
                }
            }
        });
        typer.start();
        QTest::mouseClick(editor.findChild<QPushButton *>(QStringLiteral("addPushButton")), Qt::LeftButton);
        typer.stop();

        pressOk(editor);
        // "#new" is stored as "\#new", since a leading "#" would make it a comment on the next
        // read. "plain" is gone and the last old line has gained its line feed.
        QCOMPARE(readUserList(), QByteArray("]deletable\n]\n\\#hash\nlast-without-line-feed\n\\#new\n"));

        IgnoreListEditor again;
        // A second editor reads the file afresh; mid(3) skips the read-only rows.
        QCOMPARE(patterns(again.findChild<QTableWidget *>(QStringLiteral("tableWidget"))).mid(3),
            (QStringList{QStringLiteral("deletable [del]"), QStringLiteral(" [del]"), QStringLiteral("\\#hash"),
                QStringLiteral("last-without-line-feed"), QStringLiteral("\\#new")}));
    }

    void okForcesRemoteDiscoveryAndQueuesEveryFolder()
    {
        writeUserList("*.tmp\n");
        // An OK in an earlier test may have left the etag at "_invalid_"; this sync puts a real
        // one back, so that a change seen below comes from this OK.
        QVERIFY(_f->sync());
        SyncJournalFileRecord before;
        QVERIFY(_f->folder->journalDb()->getFileRecord(QByteArrayLiteral("docs"), &before));
        QVERIFY(before._etag != "_invalid_");

        IgnoreListEditor editor;
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        auto *hidden = editor.findChild<SettingsSwitch *>(QStringLiteral("syncHiddenFilesCheckBox"));
        // The switch has the opposite sense of the setting: on means that hidden files are not
        // ignored.
        QCOMPARE(hidden->isChecked(), !_f->folderMan.ignoreHiddenFiles());
        QTest::mouseClick(hidden, Qt::LeftButton);
        const bool ignoreHidden = !hidden->isChecked();
        QSignalSpy queued(&_f->folderMan, &FolderMan::scheduleQueueChanged);
        QSignalSpy finished(_f->folder, &Folder::syncFinished);
        pressOk(editor);

        // The folder may have left the queue and started by now, so a running sync counts as well.
        QVERIFY(!queued.isEmpty() || _f->folder->isSyncRunning());
        SyncJournalFileRecord after;
        QVERIFY(_f->folder->journalDb()->getFileRecord(QByteArrayLiteral("docs"), &after));
        // A run that has already begun may have replaced the marker with a new etag.
        QVERIFY(after._etag == "_invalid_" || _f->folder->isSyncRunning());
        QCOMPARE(_f->folderMan.ignoreHiddenFiles(), ignoreHidden);
        // wait() notices only signals still to come, so a run that ended earlier has to be found
        // in the spy first.
        QVERIFY(!finished.isEmpty() || finished.wait(30000));
    }

    void failedWriteKeepsTheOldList()
    {
        writeUserList("keep-me\n");
        IgnoreListEditor editor;
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        editor.table()->addPattern(QStringLiteral("a-longer-new-pattern"), false, false);

        // It has to exist before OK is pressed, because the message box appears during that click.
        SettingsPageTest::BoxCloser boxes;
        QSignalSpy finished(_f->folder, &Folder::syncFinished);
        {
            // The disk takes no more than a few bytes per file.
            SettingsPageTest::FileSizeLimit limit(0);
            pressOk(editor);
        }
        QCOMPARE(boxes.titles, QStringList{QStringLiteral("Could not open file")});
        // The old bytes must be whole: a save that emptied the file before writing would show
        // here.
        QCOMPARE(readUserList(), QByteArray("keep-me\n"));
        // OK syncs the folder even when the list could not be saved.
        QVERIFY(!finished.isEmpty() || finished.wait(30000));
    }
};

HALVIK_TEST_MAIN(TestIgnoreListEditor)
#include "test_ignore_list_editor.moc"
