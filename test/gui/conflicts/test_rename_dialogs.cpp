// The two rename dialogs against the development server: the permission
// check, the name check, and the rename on the server (or on disk for a file
// only this computer has).
#include "gui/conflicts/caseclashfilenamedialog.h"
#include "gui/conflicts/filenamecheck.h"
#include "gui/conflicts/invalidfilenamedialog.h"

#include "syncfolderfixture.h"
#include "testutils/testmain.h"

#include <QtCore/QVariantMap>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

using namespace FRW;

namespace {

// Path of the conflict copy below the sync root. The fixture writes this file, the dialog is
// opened on it, and the rename test checks that it is gone, so all three must share one spelling.
const QString caseClashCopy = QStringLiteral("docs/Report (Case Clash Conflict).txt");

// Finds a dialog's widgets by object name, which is shared by both dialogs under test. The
// pointers are not owned and become invalid with the dialog, so a Controls must not be used after
// its dialog is destroyed.
struct Controls
{
    QLineEdit *edit;
    QLabel *error;
    QPushButton *ok;
    QDialogButtonBox *box;

    explicit Controls(QDialog *dialog)
        : edit(dialog->findChild<QLineEdit *>(QStringLiteral("filenameLineEdit")))
        , error(dialog->findChild<QLabel *>(QStringLiteral("errorLabel")))
        , box(dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox")))
    {
        // Set in the body and not in the initialiser list, because members are initialised in
        // declaration order and ok is declared before box. In the list, box would still be
        // uninitialised at this point.
        ok = box->button(QDialogButtonBox::Ok);
    }

    // Replaces the text through key events, so the dialog reacts to each keystroke as it does for
    // a user. The field is empty for a moment and then passes through every prefix of the name, so
    // check the label and the button after this returns.
    void type(const QString &name) const
    {
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, name);
    }
    // The tests take a No button as the sign that the dialog has reported a refusal from the
    // server. It is missing while renaming is allowed and there after a denied permission or a
    // taken name.
    bool hasNoButton() const { return box->button(QDialogButtonBox::No) != nullptr; }
};

// Case clash: the server's docs/Report.txt is kept locally as a conflict
// copy, because docs/report.txt is here already.
struct CaseClash
{
    SyncFolderTest::FolderFixture f;

    // Sets up both sides: the server holds Report.txt and Taken.txt, the disk holds report.txt and
    // the conflict copy. The copy has the same content as the server's Report.txt, while
    // report.txt differs, so the two local files can be told apart.
    CaseClash()
    {
        f.model.mkdir(SyncTest::user, QStringLiteral("docs"));
        f.model.putFile(SyncTest::user, QStringLiteral("docs/Report.txt"), "server", 0);
        // On the server but not on disk, so a clash with this name can be found out just by asking
        // the server.
        f.model.putFile(SyncTest::user, QStringLiteral("docs/Taken.txt"), "taken", 0);
        f.writeLocal(QStringLiteral("docs/report.txt"), "here first");
        f.writeLocal(caseClashCopy, "server");
    }

    // Opens the dialog with the path the server's file would have locally, followed by the path of
    // the copy that really holds its content. Permissions and faults must be set before this call
    // so that the dialog's permission check meets them. The result must be destroyed before the
    // fixture, which callers get by declaring it later.
    std::unique_ptr<CaseClashFilenameDialog> dialog()
    {
        auto d = std::make_unique<CaseClashFilenameDialog>(f.account(), f.folder, f.local + QStringLiteral("docs/Report.txt"),
            f.local + caseClashCopy);
        d->show();
        return d;
    }
};

}

// Qt Test runs the private slots and calls a slot once per row of its matching _data slot. Each
// test that opens a dialog builds its own fixture, so no server state or local file passes from
// one test to the next.
class TestRenameDialogs : public QObject
{
    Q_OBJECT

private slots:
    // Validity and message are separate results: a name with blanks at its ends is valid and still
    // gets a message. All rows are checked against the current name Report.txt.
    void nameCheck_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("message");
        // The current name is refused with the usual prefix and an empty list after it. The blank
        // at the end of the expected text is part of the comparison.
        QTest::newRow("unchanged") << "Report.txt" << false << "Filename contains illegal characters: ";
        // The comparison with the current name is case sensitive, so a change of case alone counts
        // as a new name.
        QTest::newRow("case only") << "report.txt" << true << "";
        // Each bad character is listed once, in order of first appearance: the second colon of
        // a:b?c:d adds nothing, which leaves ": ?".
        QTest::newRow("repeated characters") << "a:b?c:d" << false << "Filename contains illegal characters: : ?";
        QTest::newRow("angles") << "a<b>c<.txt" << false << "Filename contains illegal characters: < >";
        QTest::newRow("trailing dot") << "name." << false << "Filename contains illegal characters: ";
        QTest::newRow("leading blank") << " name.txt" << true << "Filename contains leading spaces.";
        QTest::newRow("trailing blank") << "name.txt " << true << "Filename contains trailing spaces.";
        QTest::newRow("both blanks") << " name.txt " << true << "Filename contains leading and trailing spaces.";
        // The notice about blanks takes the place of the list of characters, but the bar still
        // makes the name invalid. A caller must therefore read the verdict from valid and not from
        // the message.
        QTest::newRow("blank before a bad name") << " a|b" << false << "Filename contains leading spaces.";
    }
    void nameCheck()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QFETCH(QString, message);
        const auto verdict = FilenameCheck::check(name, QStringLiteral("Report.txt"));
        QCOMPARE(verdict.valid, valid);
        QCOMPARE(verdict.message, message);
    }

    // Status 0 means that no fault is injected, and an empty permission string leaves the server
    // model as it is. The last two rows therefore test the reply's status alone.
    void caseClashPermissions_data()
    {
        QTest::addColumn<QString>("permissions");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("error");
        const QString refused = QStringLiteral("You don't have the permission to rename this file. Please ask the author of the file to rename it.");
        QTest::newRow("rename and move") << "RGDNVW" << 0 << true << "";
        // This row lacks N and the next one lacks V; both letters must be there for the rename to
        // be allowed.
        QTest::newRow("no rename") << "RGDVW" << 0 << false << refused;
        QTest::newRow("no move") << "RGDNW" << 0 << false << refused;
        // A 404 for the file does not block the rename and shows no error, unlike the 500 in the
        // next row.
        QTest::newRow("not found") << "" << 404 << true << "";
        QTest::newRow("server error") << "" << 500 << false << "Failed to fetch permissions with error 500";
    }
    void caseClashPermissions()
    {
        QFETCH(QString, permissions);
        QFETCH(int, status);
        QFETCH(bool, allowed);
        QFETCH(QString, error);
        CaseClash c;
        if (!permissions.isEmpty()) {
            c.f.model.setPermissions(SyncTest::user, QStringLiteral("docs/Report.txt"), permissions);
        }
        if (status) {
            c.f.server.addFault(GuiTest::fault("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/docs/Report.txt"), status));
        }
        auto dialog = c.dialog();
        Controls ui(dialog.get());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Case Clash Conflict"));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("descriptionLabel"))->text(),
            QStringLiteral("The file \"docs/Report.txt\" could not be synced because of a case clash conflict with an existing file on this system."));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("localVersionFilename"))->text(), QStringLiteral("report.txt"));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("remoteVersionFilename"))->text(), QStringLiteral("Report.txt"));
        // Checked straight after opening, before the event loop has run and a reply could be
        // handled. Moving this below a QTRY macro would test the state after the check.
        QVERIFY(!ui.ok->isEnabled());
        QCOMPARE(ui.ok->text(), QStringLiteral("Rename file"));
        // Each branch waits for something that appears with the answer: an enabled Ok button or a
        // new No button. Waiting for a disabled Ok button would succeed at once, since it starts
        // out disabled.
        if (allowed) {
            QTRY_VERIFY_WITH_TIMEOUT(ui.ok->isEnabled(), 20000);
            QVERIFY(ui.edit->isEnabled());
            QVERIFY(!ui.hasNoButton());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(ui.hasNoButton(), 20000);
            QVERIFY(!ui.ok->isEnabled());
            QVERIFY(!ui.edit->isEnabled());
        }
        QCOMPARE(ui.error->text(), error);
    }

    void caseClashRenamesOnTheServer()
    {
        CaseClash c;
        auto dialog = c.dialog();
        Controls ui(dialog.get());
        QTRY_VERIFY_WITH_TIMEOUT(ui.ok->isEnabled(), 20000);

        // The name the file has on the server is no rename, so Ok goes off again although
        // permission was granted.
        ui.type(QStringLiteral("Report.txt"));
        QVERIFY(!ui.ok->isEnabled());
        ui.type(QStringLiteral("a:b?c:d"));
        QCOMPARE(ui.error->text(), QStringLiteral("Filename contains illegal characters: : ?"));
        QVERIFY(!ui.ok->isEnabled());

        // A name the server has already: said so, and another can be tried.
        ui.type(QStringLiteral("Taken.txt"));
        // The name check knows nothing of the server's files, so Ok is on here. The clash comes to
        // light after the click.
        QVERIFY(ui.ok->isEnabled());
        QTest::mouseClick(ui.ok, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(ui.error->text(),
            QStringLiteral("Cannot rename file because a file with the same name already exists on the server. Please pick another name."), 20000);
        QVERIFY(ui.hasNoButton());
        // Ok stays on after the clash in this dialog; the invalid name dialog turns it off until
        // the text changes.
        QVERIFY(ui.ok->isEnabled());
        // The refused attempt must not have overwritten the file that already had the name.
        QCOMPARE(c.f.model.readFile(SyncTest::user, c.f.model.node(SyncTest::user, QStringLiteral("docs/Taken.txt"))), QByteArray("taken"));

        // The spy has to exist before the click, or the signal could be missed.
        QSignalSpy renamed(dialog.get(), &CaseClashFilenameDialog::successfulRename);
        // Blanks at the ends give a notice but do not block, and they are cut off before the
        // rename: "  New.txt " arrives as /docs/New.txt.
        ui.type(QStringLiteral("  New.txt "));
        QCOMPARE(ui.error->text(), QStringLiteral("Filename contains leading and trailing spaces."));
        QVERIFY(ui.ok->isEnabled());
        QTest::mouseClick(ui.ok, Qt::LeftButton);
        QVERIFY(GuiTest::waitFor(renamed));
        QCOMPARE(renamed.first().first().toString(), QStringLiteral("/docs/New.txt"));
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QVERIFY(c.f.model.node(SyncTest::user, QStringLiteral("docs/New.txt")));
        QVERIFY(!c.f.model.node(SyncTest::user, QStringLiteral("docs/Report.txt")));
        // After the rename the conflict copy is removed, while the local file that caused the
        // clash stays where it was.
        QVERIFY(!QFileInfo::exists(c.f.local + caseClashCopy));
        QVERIFY(QFileInfo::exists(c.f.local + QStringLiteral("docs/report.txt")));
    }

    // Takes a file that exists on the server alone through the permission check, a clash with a
    // taken name and a successful rename, then inspects the request that was sent.
    void invalidNameRenamedOnTheServer()
    {
        SyncFolderTest::FolderFixture f;
        f.model.mkdir(SyncTest::user, QStringLiteral("sub"));
        f.model.putFile(SyncTest::user, QStringLiteral("sub/a:b.txt"), "content", 0);
        f.model.putFile(SyncTest::user, QStringLiteral("sub/taken.txt"), "taken", 0);
        InvalidFilenameDialog dialog(f.account(), f.folder, f.local + QStringLiteral("sub/a:b.txt"), InvalidFilenameDialog::FilePresence::OnServer,
            InvalidFilenameDialog::NameRejectedBy::ThisSystem);
        dialog.show();
        Controls ui(&dialog);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Invalid filename"));
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("explanationLabel"))->text(),
            QStringLiteral("The following characters are not allowed on the system: \\ / : ? * \"  < > | leading/trailing spaces"));
        // The label also carries the progress text, and the field is locked while the check runs.
        // Both are read before the event loop runs, and the label must be empty once permission is
        // granted.
        QCOMPARE(ui.error->text(), QStringLiteral("Checking rename permissions …"));
        QVERIFY(!ui.edit->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(ui.ok->isEnabled(), 20000);
        QCOMPARE(ui.error->text(), QString());

        ui.type(QStringLiteral("taken.txt"));
        QTest::mouseClick(ui.ok, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(ui.error->text(),
            QStringLiteral("Cannot rename file because a file with the same name does already exist on the server. Please pick another name."), 20000);
        // After a clash Ok stays off until the user edits the name, so the same name cannot be
        // sent twice in a row.
        QVERIFY(!ui.ok->isEnabled());
        ui.type(QStringLiteral("a-b.txt"));
        QVERIFY(ui.ok->isEnabled());
        QTest::mouseClick(ui.ok, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 20000);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const auto moves = f.requests("MOVE");
        // One MOVE for two clicks shows that the taken name was found out by an earlier lookup and
        // never reached the rename request.
        QCOMPARE(moves.size(), 1);
        QCOMPARE(moves.first().path, QStringLiteral("/remote.php/dav/files/alice/sub/a:b.txt"));
        // With Overwrite set to F a WebDAV server refuses the move when the target exists. This
        // protects a file that appears between the lookup and the move.
        QCOMPARE(moves.first().header("Overwrite"), QByteArray("F"));
        // The header holds a percent-encoded path, so it is decoded before the comparison.
        QCOMPARE(QUrl::fromPercentEncoding(moves.first().header("Destination")), QStringLiteral("/remote.php/dav/files/alice/sub/a-b.txt"));
        QCOMPARE(f.model.readFile(SyncTest::user, f.model.node(SyncTest::user, QStringLiteral("sub/a-b.txt"))), QByteArray("content"));
        QCOMPARE(f.model.readFile(SyncTest::user, f.model.node(SyncTest::user, QStringLiteral("sub/taken.txt"))), QByteArray("taken"));
    }

    // Failures of the MOVE itself, after the permission check and the lookup have passed. A 412 is
    // how WebDAV answers Overwrite: F when the target exists, so it gets the same text as a clash
    // found beforehand.
    void invalidNameMoveFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("taken meanwhile")
            << 412 << "Cannot rename file because a file with the same name does already exist on the server. Please pick another name.";
        QTest::newRow("server error") << 500 << "Could not rename file. Please make sure you are connected to the server.";
    }
    void invalidNameMoveFailures()
    {
        QFETCH(int, status);
        QFETCH(QString, error);
        SyncFolderTest::FolderFixture f;
        f.model.putFile(SyncTest::user, QStringLiteral("x?.txt"), "content", 0);
        // The fault is tied to the MOVE method, so the dialog's earlier requests succeed and Ok
        // becomes available.
        f.server.addFault(GuiTest::fault("MOVE", QStringLiteral("*"), status));
        InvalidFilenameDialog dialog(f.account(), f.folder, f.local + QStringLiteral("x?.txt"), InvalidFilenameDialog::FilePresence::OnServer,
            InvalidFilenameDialog::NameRejectedBy::ThisSystem);
        dialog.show();
        Controls ui(&dialog);
        QTRY_VERIFY_WITH_TIMEOUT(ui.ok->isEnabled(), 20000);
        ui.type(QStringLiteral("x.txt"));
        QTest::mouseClick(ui.ok, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(ui.error->text(), error, 20000);
        // A failed move leaves the dialog open for another try, and the file keeps its old name on
        // the server.
        QVERIFY(dialog.isVisible());
        QVERIFY(f.model.node(SyncTest::user, QStringLiteral("x?.txt")));
    }

    // A file the server has never seen needs no permission check and no request to rename it; the
    // dialog renames it on disk.
    void localOnlyFileRenamedOnDisk()
    {
        SyncFolderTest::FolderFixture f;
        // Starts from the server's own capabilities and replaces one list, so the other entries
        // stay. The maps are copies, which is why files must be put back into caps before the
        // account gets them.
        QVariantMap caps = f.server.capabilities().value(QStringLiteral("capabilities")).toObject().toVariantMap();
        QVariantMap files = caps.value(QStringLiteral("files")).toMap();
        files.insert(QStringLiteral("forbidden_filename_extensions"), QStringList{".part", ".filepart"});
        caps.insert(QStringLiteral("files"), files);
        f.account()->setCapabilities(caps);
        f.writeLocal(QStringLiteral("dir/draft.part"), "draft");

        // Drops the requests made while setting up, so that the later checks count those of the
        // dialog alone.
        f.server.clearRequests();
        InvalidFilenameDialog dialog(f.account(), f.folder, f.local + QStringLiteral("dir/draft.part"),
            InvalidFilenameDialog::FilePresence::LocalOnly, InvalidFilenameDialog::NameRejectedBy::TheServer);
        dialog.show();
        Controls ui(&dialog);
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("explanationLabel"))->text(),
            QStringLiteral("The following file extensions are not allowed: .part .filepart"));
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("descriptionLabel"))->text(),
            QStringLiteral("The file \"dir/draft.part\" could not be synced because the name contains characters which are not allowed on the server."));
        // No waiting here: Ok must be on as soon as the dialog opens, since there is no answer to
        // wait for.
        QVERIFY(ui.ok->isEnabled());
        QCOMPARE(ui.error->text(), QString());
        QVERIFY(f.server.requests().isEmpty());

        ui.type(QStringLiteral("draft.odt"));
        QTest::mouseClick(ui.ok, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 20000);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!QFileInfo::exists(f.local + QStringLiteral("dir/draft.part")));
        QFile renamed(f.local + QStringLiteral("dir/draft.odt"));
        QVERIFY(renamed.open(QIODevice::ReadOnly));
        QCOMPARE(renamed.readAll(), QByteArray("draft"));
        QVERIFY(f.requests("MOVE").isEmpty());
    }

    // Each list that is present gives one line, and without any list the text is empty. The order
    // of the lines is fixed by the text and not by the map, whose sorted keys would put the
    // basenames first.
    void serverRestrictionLines()
    {
        SyncFolderTest::FolderFixture f;
        QCOMPARE(InvalidFilenameDialog::serverRestrictionsText(f.account()), QString());
        QVariantMap caps;
        caps.insert(QStringLiteral("files"), QVariantMap{{QStringLiteral("forbidden_filename_characters"), QStringList{"<", ">"}},
                                                 {QStringLiteral("forbidden_filename_basenames"), QStringList{"con", "prn"}},
                                                 {QStringLiteral("forbidden_filenames"), QStringList{".htaccess"}},
                                                 {QStringLiteral("forbidden_filename_extensions"), QStringList{".part"}}});
        f.account()->setCapabilities(caps);
        QCOMPARE(InvalidFilenameDialog::serverRestrictionsText(f.account()),
            QStringLiteral("The following characters are not allowed: < >\nThe following basenames are not allowed: con prn\n"
                           "The following filenames are not allowed: .htaccess\nThe following file extensions are not allowed: .part"));
    }
};

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// below it.
HALVIK_TEST_MAIN(TestRenameDialogs)
#include "test_rename_dialogs.moc"
