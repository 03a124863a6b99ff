// What a click on a feed row opens for the client's own entries of a sync
// folder: the conflict dialog, the invalid-name dialog and the case-clash
// dialog, on real windows; the same states on a server notification open
// nothing.
#include "syncfolderfixture.h"

#include "gui/activity/activitylistmodel.h"
#include "gui/conflicts/problemdialogs.h"
#include "gui/guiutility.h"
#include "testutils/testmain.h"

#include <QtWidgets/QDialog>

using namespace FRW;

namespace {
// Closed dialogs can remain among the top-level widgets until they are deleted, so hidden ones are
// skipped and the count covers what a user would see.
QList<QDialog *> openDialogs()
{
    QList<QDialog *> found;
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        if (auto *dialog = qobject_cast<QDialog *>(widget); dialog && dialog->isVisible()) {
            found.append(dialog);
        }
    }
    return found;
}

// The dialogs are collected before the first is closed, so closing one cannot disturb the widget
// list while it is being walked.
void closeAll()
{
    for (QDialog *dialog : openDialogs()) {
        dialog->close();
    }
}

// QVERIFY in a helper leaves just the helper: a failure is recorded, but the calling test goes on.
void touchFile(const QString &path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
}
}

class TestActivityRowDialogs : public QObject
{
    Q_OBJECT

    std::unique_ptr<SyncFolderTest::FolderFixture> _f;
    ProblemDialogs _dialogs; // the program's windows, as its folder wiring installs them
    // Filled by the launcher installed in initTestCase() in place of the desktop's, so a row that
    // opened an address instead of a dialog can be noticed.
    QList<QUrl> _opened;

private slots:
    void initTestCase()
    {
        _f = std::make_unique<SyncFolderTest::FolderFixture>();
        FileProblemDialogs::setInstance(&_dialogs);
        Utility::setUrlLauncher([this](const QUrl &url) {
            _opened.append(url);
            return true;
        });
    }

    // The launcher captures this object and is taken out before the object goes away; the dialogs
    // are closed while the folder they refer to still exists.
    void cleanupTestCase()
    {
        closeAll();
        Utility::setUrlLauncher({});
        _f.reset();
    }

    // Runs after each row, so the counts of open dialogs start from zero.
    void cleanup() { closeAll(); }

    void defaultActionOpensTheDialogOfTheRow_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("ownFolder");
        QTest::addColumn<QString>("dialogClass");
        QTest::newRow("conflict") << int(SyncFileItem::Conflict) << true << QStringLiteral("FRW::ConflictDialog");
        QTest::newRow("invalid name here") << int(SyncFileItem::FileNameInvalid) << true << QStringLiteral("FRW::InvalidFilenameDialog");
        QTest::newRow("invalid name on server") << int(SyncFileItem::FileNameInvalidOnServer) << true
                                                << QStringLiteral("FRW::InvalidFilenameDialog");
        QTest::newRow("case clash") << int(SyncFileItem::FileNameClash) << true << QStringLiteral("FRW::CaseClashFilenameDialog");
        // The server's entries never reach the local files.
        QTest::newRow("server conflict") << int(SyncFileItem::Conflict) << false << QString();
        QTest::newRow("server invalid name") << int(SyncFileItem::FileNameInvalid) << false << QString();
        QTest::newRow("server case clash") << int(SyncFileItem::FileNameClash) << false << QString();
    }

    // The model is new for each row, but the folder and its files are shared, so touchFile()
    // simply overwrites what an earlier row left.
    void defaultActionOpensTheDialogOfTheRow()
    {
        QFETCH(int, status);
        QFETCH(bool, ownFolder);
        QFETCH(QString, dialogClass);
        touchFile(_f->local + QStringLiteral("report.txt"));
        touchFile(_f->local + QStringLiteral("report (conflicted copy 2024-01-01 000000).txt"));

        ActivityListModel model(_f->state.data());
        Activity row;
        row._type = Activity::SyncFileItemType;
        row._id = 1;
        row._accName = _f->account()->displayName();
        row._dateTime = QDateTime::currentDateTime();
        row._subject = QStringLiteral("report.txt");
        // A conflict entry names the conflicted copy, not the original; both files exist on disk,
        // so the dialog has two versions to show.
        row._file = status == SyncFileItem::Conflict ? QStringLiteral("report (conflicted copy 2024-01-01 000000).txt")
                                                     : QStringLiteral("report.txt");
        // The folder alias is what ties an entry to local files. Left empty, the entry has the
        // same status and file name but counts as the server's.
        row._folder = ownFolder ? _f->folder->alias() : QString();
        row._syncFileItemStatus = SyncFileItem::Status(status);
        model.addErrorToActivityList(row, ActivityListModel::ErrorType::SyncError);
        QCOMPARE(model.rowCount(), 1);

        _opened.clear();
        model.slotTriggerDefaultAction(0);
        if (dialogClass.isEmpty()) {
            // Lets queued events run first; a dialog opened with a delay would otherwise be missed
            // and the check would pass too early.
            QTest::qWait(0);
            QVERIFY(openDialogs().isEmpty());
            QVERIFY(_opened.isEmpty());
            return;
        }
        // The dialog may appear after the click has returned, so the count is polled instead of
        // read once.
        QTRY_COMPARE(openDialogs().size(), 1);
        QCOMPARE(QString::fromLatin1(openDialogs().first()->metaObject()->className()), dialogClass);
        // A second click replaces the dialog instead of stacking another.
        model.slotTriggerDefaultAction(0);
        QTRY_COMPARE(openDialogs().size(), 1);
    }
};

HALVIK_TEST_MAIN(TestActivityRowDialogs)
#include "test_activity_row_dialogs.moc"
