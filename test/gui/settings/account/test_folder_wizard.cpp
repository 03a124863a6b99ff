// The add-folder wizard opened from the account page over loopback: the
// chooser that ends it when cancelled, the remote tree from the server (order,
// typed paths, encrypted folders, a new remote folder, collisions with the
// folder already synced), and an accepted wizard whose folder syncs.
#include "accountpagefixture.h"

#include "gui/folderwizard/folderwizard.h"
#include "gui/folderwizard/folderwizardremotepath.h"
#include "gui/folderwizard/folderwizardselectivesync.h"
#include "gui/conflicts/selectivesyncdialog.h"
#include "gui/settings/account/accountsettings.h"
#include "gui/settings/account/folderstatusview.h"
#include "testutils/testmain.h"

#include <QtCore/QStandardPaths>
#include <QtWidgets/QFrame>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTreeWidget>

using namespace FRW;
using namespace GuiTest;

// Drives the add-folder wizard from the click on the page's add row to the folder it creates. The
// native folder dialog is replaced for the whole class by a function that returns _chosen, so a
// test sets _chosen first and then calls clickAddFolder(), which builds the page and hands back
// the wizard. From there the tests walk the pages with real clicks and keys and compare the
// widgets with the requests and nodes of the loopback server. The last two tests call static
// helpers with tables of input and need no wizard.
class TestFolderWizard : public QObject
{
    Q_OBJECT

    std::unique_ptr<AccountPageTest::LoopbackFolder> _f;
    std::unique_ptr<AccountSettings> _page;
    // Shared by all tests of the class, so Pictures may already exist when a test asks for it.
    // That is why the tests use mkpath(), which also succeeds on an existing folder.
    QTemporaryDir _home;
    // What the replaced chooser answers. It is read when the chooser runs, so it must be set
    // before the click; an empty string stands for a cancelled dialog.
    QString _chosen;
    int _choosers = 0;

    // The page's add-folder row, clicked; the wizard it opens.
    FolderWizard *clickAddFolder()
    {
        _page = std::make_unique<AccountSettings>(_f->state.data());
        _page->resize(800, 600);
        _page->show();
        if (!QTest::qWaitForWindowExposed(_page.get()))
            return nullptr;
        // init() leaves one synced folder in row 0, so the add row is row 1. The role is checked
        // before clicking, and a null result tells the caller that no wizard was reached.
        const QModelIndex addRow = _page->model()->index(1, 0);
        if (!addRow.data(FolderStatusModel::IsAddButtonRole).toBool())
            return nullptr;
        QWidget *viewport = _page->folderList()->viewport();
        const QPoint at = _page->folderList()->visualRect(addRow).topLeft() + QPoint(12, 8);
        // QTest::mouseClick sends events to the widget, which need not move the pointer. The
        // cursor is put on the same spot so that code asking for its position agrees with the
        // click.
        QCursor::setPos(viewport->mapToGlobal(at));
        QTest::mouseClick(viewport, Qt::LeftButton, {}, at);
        // Searches the page's descendants, so the wizard has to be parented to the page or to
        // something below it.
        return _page->findChild<FolderWizard *>();
    }

    static QStringList childTexts(QTreeWidgetItem *item)
    {
        QStringList texts;
        for (int i = 0; i < item->childCount(); ++i)
            texts << item->child(i)->text(0);
        return texts;
    }

    // Gives the path stored with the selected item, such as "Photos/2020" without a leading slash,
    // and an empty string when nothing is selected.
    static QString currentPath(QTreeWidget *tree)
    {
        return tree->currentItem() ? tree->currentItem()->data(0, Qt::UserRole).toString() : QString();
    }

    // Counts what the server has received so far. Where earlier steps may have sent the same
    // request, a test notes the count first and compares the difference.
    int requests(const QByteArray &method, const QString &path) const { return int(_f->server.requests(method, path).size()); }

private slots:
    void initTestCase()
    {
        FolderWizardLocalPath::setDirectoryChooser([this](QWidget *, const QString &caption, const QString &start) {
            ++_choosers;
            // QCOMPARE leaves the enclosing function with a plain return, which a function
            // returning QString cannot have. The inner lambda returns nothing and takes that
            // return; the chooser still answers afterwards.
            [&] {
                QCOMPARE(caption, QStringLiteral("Select the source folder"));
                QCOMPARE(start, QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
            }();
            return _chosen;
        });
    }
    void init()
    {
        _f = std::make_unique<AccountPageTest::LoopbackFolder>();
        // The two numbered names show the sort order: compared character by character, "Folder 10"
        // would come before "Folder 2", but the tree has to show 2 first. Parents are made before
        // their children.
        for (const char *folder : {"Folder 10", "Folder 2", "Photos", "Photos/2020", "Photos/2021", "Secret", "Secret/inner"})
            _f->mkdir(QLatin1String(folder));
        _f->put(QStringLiteral("Photos/2020/pic.txt"), "2020");
        _f->put(QStringLiteral("Photos/2021/pic.txt"), "2021");
        // Marked before the account connects, so the client meets the folder as encrypted from its
        // first listing on.
        _f->server.model.node(_f->user(), QStringLiteral("Secret"))->isEncrypted = true;
        _f->connect();
        QVERIFY(_f->sync());
        _choosers = 0;
    }
    void cleanup()
    {
        _page.reset();
        _f.reset();
    }

    void cancellingTheFirstChooserRejectsTheWizard()
    {
        _chosen.clear();
        FolderWizard *wizard = clickAddFolder();
        QVERIFY(wizard);
        // The wizard is deleted after it closes, and the guarded pointer turns null then, where a
        // plain one would dangle.
        QPointer<FolderWizard> alive = wizard;
        // Syncing is paused while the wizard is open and must be on again once it has gone, even
        // when no folder was added.
        QVERIFY(!_f->folderMan.syncEnabled());
        // The spy can only be set up after the click has returned. This works because the chooser
        // runs later, from the event loop, and not within the click.
        QSignalSpy rejected(wizard, &QDialog::rejected);
        QTRY_COMPARE(rejected.size(), 1);
        QCOMPARE(_choosers, 1);
        QTRY_VERIFY(alive.isNull());
        QVERIFY(_f->folderMan.syncEnabled());
        QCOMPARE(_f->folderMan.map().size(), 1);
    }

    void remoteTreeFromTheServer()
    {
        _chosen = _home.path() + QStringLiteral("/Pictures");
        QVERIFY(QDir().mkpath(_chosen));
        FolderWizard *wizard = clickAddFolder();
        QVERIFY(wizard);
        auto *local = wizard->localPage();
        QTRY_COMPARE(local->localFolderLineEdit()->text(), _chosen);
        QVERIFY(wizard->button(QWizard::NextButton)->isEnabled());
        QCOMPARE(wizard->buttonText(QWizard::FinishButton), QStringLiteral("Add Sync Connection"));
        QTest::mouseClick(wizard->button(QWizard::NextButton), Qt::LeftButton);

        FolderWizardRemotePath *remote = wizard->remotePage();
        QTreeWidget *tree = remote->folderTree();
        // The root item appears before its children, so both are polled; the first half guards
        // against a null item. The four are Folder 2, Folder 10, Photos and Secret.
        QTRY_VERIFY(tree->topLevelItem(0) && tree->topLevelItem(0)->childCount() == 4);
        QTreeWidgetItem *root = tree->topLevelItem(0);
        QCOMPARE(root->text(0), QStringLiteral("Halvik Zizir"));
        QVERIFY(root->isExpanded());
        QCOMPARE(childTexts(root), (QStringList{QStringLiteral("Folder 2"), QStringLiteral("Folder 10"), QStringLiteral("Photos"), QStringLiteral("Secret")}));

        // The account syncs "/" already: the root is a collision, a folder below it a note; Next stays usable.
        tree->setCurrentItem(root);
        QVERIFY(remote->warnLabel()->isVisible());
        QVERIFY(remote->warnLabel()->text().startsWith(QStringLiteral("Please choose a different location. / is already being synced to ")));
        QVERIFY(wizard->button(QWizard::NextButton)->isEnabled());
        tree->setCurrentItem(root->child(0));
        QVERIFY(remote->infoLabel()->isVisible());
        QVERIFY(!remote->warnLabel()->isVisible());
        // Exactly the first 47 characters, which end with the "2" of "/Folder 2". The rest of the
        // text is not compared.
        QCOMPARE(remote->infoLabel()->text().left(47), QStringLiteral("You are already syncing the subfolder /Folder 2"));
        QVERIFY(wizard->button(QWizard::NextButton)->isEnabled());

        // An encrypted folder: shown, its children not, and nothing may be created in it.
        QTreeWidgetItem *secret = root->child(3);
        tree->setCurrentItem(secret);
        QVERIFY(!remote->addFolderButton()->isEnabled());
        secret->setExpanded(true);
        QTRY_VERIFY(requests("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/Secret")) >= 1);
        // What that listing brings is merged without the children.
        remote->slotUpdateDirectories({QStringLiteral("/remote.php/dav/files/alice/Secret/"), QStringLiteral("/remote.php/dav/files/alice/Secret/inner/")});
        // The slot was given the folder and its child by hand, so the zero says something about
        // the merging itself. Without that call it could merely mean that the server's reply had
        // not arrived yet.
        QCOMPARE(secret->childCount(), 0);

        // A typed path that is not in the tree is listed 500 ms after the last key, then selected.
        QLineEdit *entry = remote->folderEntry();
        entry->clear();
        // Noted before typing, so that listings from earlier steps do not count.
        const int before = requests("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/Photos/2020"));
        QTest::keyClicks(entry, QStringLiteral("/Photos/2020"));
        // Directly after the last key nothing may have happened yet: no selection, no usable Next
        // button and no request. Next depends on a selected folder, not on the typed text.
        QVERIFY(!tree->currentItem());
        QVERIFY(!wizard->button(QWizard::NextButton)->isEnabled());
        QCOMPARE(requests("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/Photos/2020")), before);
        QTRY_COMPARE(currentPath(tree), QStringLiteral("Photos/2020"));
        // Twelve keys, one request: each key restarts the wait, so the half-typed paths are not
        // sent.
        QCOMPARE(requests("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/Photos/2020")), before + 1);
        // The wizard's property has a leading slash while the path stored in the tree has none.
        QCOMPARE(wizard->property("targetPath").toString(), QStringLiteral("/Photos/2020"));

        // A typed path may not climb above the account's root.
        entry->clear();
        QTest::keyClicks(entry, QStringLiteral("/../../etc"));
        QTRY_VERIFY(remote->warnLabel()->isVisible() && remote->warnLabel()->text().contains(QStringLiteral("outside the account")));

        // The server's words are shown as text, never as markup.
        _f->server.addFault("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/Broken"), 500,
            "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"http://brimvale.org/ns\">"
            "<s:exception>Sabre\\DAV\\Exception</s:exception><s:message>&lt;b&gt;down&lt;/b&gt;</s:message></d:error>");
        entry->clear();
        QTest::keyClicks(entry, QStringLiteral("/Broken"));
        QTRY_VERIFY(remote->warnLabel()->isVisible() && remote->warnLabel()->text().startsWith(QStringLiteral("Failed to list a folder.")));
        // The XML reply is unescaped once by parsing, which turns the message into <b>down</b>.
        // The label must hold it escaped again, otherwise it would be shown in bold.
        QVERIFY2(remote->warnLabel()->text().contains(QStringLiteral("&lt;b&gt;down")), qPrintable(remote->warnLabel()->text()));

        // A new folder below the root; a name that is a path is refused.
        tree->setCurrentItem(root);
        // Starts creating a folder below the current item, so the root has to be selected
        // beforehand; the prompt's "/" confirms it.
        const auto createFolder = [&](const QString &name) {
            QTest::mouseClick(remote->addFolderButton(), Qt::LeftButton);
            QInputDialog *ask = nullptr;
            // The search is repeated on each try because the dialog opens some time after the
            // click. Asking for visibility keeps the second call from picking up the closed dialog
            // of the first.
            QTRY_VERIFY((ask = remote->findChild<QInputDialog *>(QStringLiteral("createRemoteFolderDialog"))) && ask->isVisible());
            QCOMPARE(ask->labelText(), QStringLiteral("Enter the name of the new folder to be created below \"/\":"));
            ask->setTextValue(name);
            ask->accept();
        };
        createFolder(QStringLiteral("../escape"));
        QTRY_VERIFY(remote->warnLabel()->text().contains(QStringLiteral("is not a valid folder name")));
        createFolder(QStringLiteral("New"));
        QTRY_COMPARE(requests("MKCOL", QStringLiteral("/remote.php/dav/files/alice/New")), 1);
        QTRY_COMPARE(currentPath(tree), QStringLiteral("New"));
        QCOMPARE(remote->warnLabel()->text(), QStringLiteral("Folder was successfully created on Halvik Zizir."));
        QVERIFY(_f->server.model.node(_f->user(), QStringLiteral("New")));
        // The refused name must not have been cleaned up into "escape" and created after all.
        QVERIFY(!_f->server.model.node(_f->user(), QStringLiteral("escape")));
        wizard->reject();
    }

    void acceptedWizardAddsAFolderThatSyncs()
    {
        _chosen = _home.path() + QStringLiteral("/Pictures");
        QVERIFY(QDir().mkpath(_chosen));
        FolderWizard *wizard = clickAddFolder();
        QVERIFY(wizard);
        QTRY_COMPARE(wizard->localPage()->localFolderLineEdit()->text(), _chosen);
        // The folder that was chosen goes away before the end: it is made again.
        QVERIFY(QDir(_chosen).removeRecursively());
        QTest::mouseClick(wizard->button(QWizard::NextButton), Qt::LeftButton);
        QTreeWidget *tree = wizard->remotePage()->folderTree();
        QTRY_VERIFY(tree->topLevelItem(0) && tree->topLevelItem(0)->childCount() == 4);
        // Index 2 relies on the natural order of the tree: Folder 2, Folder 10, Photos.
        tree->setCurrentItem(tree->topLevelItem(0)->child(2)); // Photos
        QTest::mouseClick(wizard->button(QWizard::NextButton), Qt::LeftButton);

        SelectiveSyncWidget *selective = wizard->selectiveSyncPage()->selectiveSyncWidget();
        QVERIFY(!wizard->selectiveSyncPage()->virtualFilesBox());
        QTreeWidgetItem *top = nullptr;
        // Only the chosen remote folder is offered here, with its children 2020 and 2021.
        QTRY_VERIFY((top = selective->tree()->topLevelItem(0)) && top->childCount() == 2);
        QCOMPARE(top->text(0), QStringLiteral("Photos"));
        for (int i = 0; i < top->childCount(); ++i) {
            if (top->child(i)->text(0) == QLatin1String("2021"))
                top->child(i)->setCheckState(0, Qt::Unchecked);
        }
        QSignalSpy added(&_f->folderMan, &FolderMan::folderListChanged);
        QTest::mouseClick(wizard->button(QWizard::FinishButton), Qt::LeftButton);
        QTRY_COMPARE(_f->folderMan.map().size(), 2);
        QVERIFY(_f->folderMan.syncEnabled());
        Folder *folder = nullptr;
        // The map now holds two folders, so the one that is not the fixture's is the one the
        // wizard added.
        for (Folder *f : _f->folderMan.map()) {
            if (f != _f->folder)
                folder = f;
        }
        QCOMPARE(folder->remotePath(), QStringLiteral("/Photos"));
        QVERIFY(QFileInfo(_chosen).isDir());
        bool ok = false;
        QCOMPARE(folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok), QStringList{QStringLiteral("/")});
        // List entries are relative to the new folder's remote root. As that is /Photos, the entry
        // reads "2021/" and not "Photos/2021/".
        QCOMPARE(folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList{QStringLiteral("2021/")});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(_chosen + QStringLiteral("/2020/pic.txt")), 30000);
        // The absence of 2021 means something only after the run has ended; before that it might
        // just not have been downloaded yet.
        QTRY_VERIFY_WITH_TIMEOUT(!folder->isSyncRunning(), 30000);
        QVERIFY(!QFileInfo::exists(_chosen + QStringLiteral("/2021")));
        // Two synced folders and the add row.
        QCOMPARE(_page->model()->rowCount(), 3);
    }

    void warningsAreEscaped_data()
    {
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<QString>("html");
        QTest::newRow("none") << QStringList{} << "";
        QTest::newRow("one") << QStringList{QStringLiteral("a & <b>")} << "a &amp; &lt;b&gt;";
        // Only several warnings become a list; a single one stays plain text. Each warning is
        // escaped on its own, so the list's tags survive while those in the text do not.
        QTest::newRow("two") << QStringList{QStringLiteral("x"), QStringLiteral("<y>")} << "<ul><li>x</li><li>&lt;y&gt;</li></ul>";
    }
    void warningsAreEscaped()
    {
        QFETCH(QStringList, warnings);
        QFETCH(QString, html);
        QCOMPARE(FormatWarningsWizardPage::htmlForWarnings(warnings), html);
    }

    void typedPathsStayInsideTheAccount_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("clean");
        QTest::addColumn<bool>("inside");
        QTest::newRow("plain") << "/Photos/2020" << "Photos/2020" << true;
        QTest::newRow("doubled and dotted") << "Photos//./2020/" << "Photos/2020" << true;
        // A step up is allowed as long as the depth does not fall below the root: Photos is 1,
        // ".." brings it back to 0, and Docs is 1 again.
        QTest::newRow("back inside") << "Photos/../Docs" << "Docs" << true;
        // The root is a valid answer whose text is empty, which is why refusal is told by a
        // missing value and not by an empty string.
        QTest::newRow("root") << "/" << "" << true;
        QTest::newRow("above the root") << "/../x" << "" << false;
        // Starts inside but goes from depth 1 to 0 and then to -1, so looking for a leading ".."
        // alone would not be enough.
        QTest::newRow("deeper climb") << "a/../../x" << "" << false;
    }
    void typedPathsStayInsideTheAccount()
    {
        QFETCH(QString, typed);
        QFETCH(QString, clean);
        QFETCH(bool, inside);
        const auto result = FolderWizardRemotePath::cleanTypedPath(typed);
        QCOMPARE(result.has_value(), inside);
        if (inside)
            QCOMPARE(*result, clean);
    }
};

HALVIK_TEST_MAIN(TestFolderWizard)
#include "test_folder_wizard.moc"
