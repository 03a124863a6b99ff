// The context menu's commands sent over a real local socket after a sync
// against the development server: the share page and its reply, private
// links, locks, the browser editor, encryption without keys, and the dialogs
// of conflicts, deletions and moves answered as a user would.

#include "socketclient.h"
#include "syncfolderfixture.h"

#include "devserver/shareroutes.h"
#include "devserver/shellroutes.h"
#include "gui/conflicts/conflictdialog.h"
#include "gui/guiutility.h"
#include "gui/socketapi/socketapi.h"
#include "testutils/testmain.h"

#include <QtCore/QDir>
#include <QtCore/QTimer>
#include <QtCore/QUrlQuery>
#include <QtGui/QClipboard>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>

using namespace FRW;

namespace {
// Sends context menu commands as lines of a verb, a colon and an absolute path to a SocketApi
// installed on the folder manager, and checks the effect where it surfaces: in reply lines,
// signals, launched URLs, the clipboard, the journal, the server's requests or the disk. Effects
// arrive through the event loop, so tests poll for them. Where a command opens a dialog, an
// Answerer created beforehand closes it from a timer. The fixture connects its client last, once
// the runtime directory, the folder and the endpoint exist.
struct CommandsFixture
{
    SocketTest::RuntimeDir runtime;
    SyncFolderTest::FolderFixture f;
    // Borrowed: the folder manager inside f owns the endpoint, so f has to be declared before this
    // member.
    SocketApi *socketApi = SocketTest::installSocketApi(f.folderMan);
    DevServer::ShellRoutes shellRoutes{&f.server};
    std::unique_ptr<SocketTest::LineClient> client;
    QList<QUrl> opened;

    CommandsFixture()
    {
        // URLs are recorded instead of opened, and true reports success to the caller.
        Utility::setUrlLauncher([this](const QUrl &url) {
            opened.append(url);
            return true;
        });
        client = std::make_unique<SocketTest::LineClient>(api()->serverPath());
        // A line comes unasked after connecting. It is awaited and dropped here, or it could
        // arrive later among the replies that a test counts.
        client->waitForLines(1);
        client->take();
    }
    // The launcher is global and holds this, so it must not outlive the fixture.
    ~CommandsFixture() { Utility::setUrlLauncher(nullptr); }

    SocketApi *api() const { return socketApi; }
    // absolutePath() has no slash at its end, so one is added. An empty relative name therefore
    // gives the root with a trailing slash, /tmp/x becoming /tmp/x/, and replies about the root
    // are expected in that form.
    QString path(const QString &relative) const { return QDir(f.local).absolutePath() + QLatin1Char('/') + relative; }
    void command(const QString &verb, const QString &relative) { client->send((verb + QLatin1Char(':') + path(relative) + "\n").toUtf8()); }
    // Reads the journal anew at each call, so it can be polled while a command is still at work.
    SyncJournalFileRecord record(const QString &relative)
    {
        SyncJournalFileRecord r;
        f.folder->journalDb()->getFileRecord(relative, &r);
        return r;
    }
};

// Runs answer on the first visible top-level widget of type T that matches,
// once; the command that shows it waits in its own event loop meanwhile.
template <typename T>
class Answerer : public QObject
{
public:
    // Looks for the dialog from a timer, because the command that opens it does not return until
    // it is closed. Timers keep firing in the dialog's own event loop, so the answer is given from
    // in there.
    Answerer(std::function<bool(T *)> matches, std::function<void(T *)> answer)
        : _matches(std::move(matches))
        , _answer(std::move(answer))
    {
        _timer.setInterval(20);
        QObject::connect(&_timer, &QTimer::timeout, this, [this] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                auto *typed = qobject_cast<T *>(widget);
                if (typed && typed->isVisible() && _matches(typed)) {
                    // Stopped before the answer runs: an answer may run an event loop itself, and
                    // another tick would answer a second time.
                    _timer.stop();
                    // Title and text are copied before the answer, which closes the dialog; the
                    // test reads them when the widget may be gone.
                    seen = typed->windowTitle();
                    if (auto *box = qobject_cast<QMessageBox *>(widget)) {
                        text = box->text();
                    }
                    _answer(typed);
                    // Set only after the answer has returned, so a test that sees it true also
                    // finds what the answer recorded.
                    answered = true;
                    return;
                }
            }
        });
        _timer.start();
    }
    bool answered = false;
    QString seen;
    QString text;

private:
    std::function<bool(T *)> _matches;
    std::function<void(T *)> _answer;
    QTimer _timer;
};

// The box must have the given button, as button() returns null for one that is not there.
void clickBox(QMessageBox *box, QMessageBox::StandardButton button)
{
    box->button(button)->click();
}
}

// Chooses a place in the move dialog and closes it as accepted. The dialog
// selects its proposal in its file list once it has listed the folder, on its
// own time, and a selection in the list outweighs the name field; selectFile()
// in turn leaves the name field alone while it has the keyboard focus. So the
// list's selection is cleared, the name typed and the dialog closed in one go,
// with no event in between (on a loaded machine the proposal came back and the
// dialog asked whether to replace it).
void choose(QFileDialog *d, const QString &path)
{
    for (auto *view : d->findChildren<QAbstractItemView *>()) {
        if (view->selectionModel())
            view->selectionModel()->clear();
    }
    // The name of the field in Qt's own file dialog. A native dialog has no such child, and the
    // check below would then fail.
    auto *edit = d->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    if (edit)
        edit->setText(path);
    // Read while the dialog is still open, to compare what it would hand over with the path asked
    // for.
    const QString chosen = d->selectedFiles().value(0);
    // Called through the base class, since QFileDialog makes done() protected; being virtual, it
    // still runs the dialog's own version. accept() is passed by, as it could ask about an
    // existing file.
    static_cast<QDialog *>(d)->done(QDialog::Accepted);
    // The checks come after the dialog is closed. A failed one returns at once and would leave the
    // dialog open, with the command still waiting in it.
    QVERIFY(edit);
    QCOMPARE(chosen, path);
}

class TestSocketApiCommands : public QObject
{
    Q_OBJECT
private slots:
    void shareAnswersBeforeTheSharePageOpens()
    {
        CommandsFixture fx;
        fx.f.writeLocal(QStringLiteral("doc.txt"), "doc");
        fx.f.writeLocal(QStringLiteral("local-only.txt"), "x");
        QVERIFY(fx.f.sync());
        QFile::remove(fx.path(QStringLiteral("local-only.txt")));
        // Comes after the sync, so the file lies in the folder but is unknown to the journal,
        // which SHARE answers with NOTSYNCED.
        fx.f.writeLocal(QStringLiteral("new.txt"), "new");

        QStringList opened;
        // The slot polls for the reply while the signal is still being delivered. If the reply
        // does not come, it returns before the append, and the comparison of opened fails as well.
        QObject::connect(fx.api(), &SocketApi::shareCommandReceived, fx.api(), [&](const QString &path) {
            // The reply is on the wire by the time the page is asked for.
            QTRY_VERIFY(fx.client->lines.contains(QStringLiteral("SHARE:OK:") + fx.path(QStringLiteral("doc.txt"))));
            opened.append(path);
        });
        fx.command(QStringLiteral("SHARE"), QStringLiteral("doc.txt"));
        QTRY_COMPARE(opened, QStringList{fx.path(QStringLiteral("doc.txt"))});

        fx.command(QStringLiteral("SHARE"), QStringLiteral("new.txt"));
        fx.command(QStringLiteral("SHARE"), QString());
        fx.client->send("SHARE:/nowhere/./x\n");
        // Four lines in all: the OK from before and one for each of the three commands just sent.
        // mid(1) below drops the OK.
        QTRY_COMPARE(fx.client->lines.filter(QStringLiteral("SHARE:")).size(), 4);
        QCOMPARE(fx.client->lines.filter(QStringLiteral("SHARE:")).mid(1),
            (QStringList{QStringLiteral("SHARE:NOTSYNCED:") + fx.path(QStringLiteral("new.txt")), QStringLiteral("SHARE:NOTSYNCED:") + fx.path(QString()),
                QStringLiteral("SHARE:NOP:/nowhere/./x")}));
        // None of the three refused commands asked for the share page.
        QCOMPARE(opened.size(), 1);

        fx.f.state->signOutByUi();
        QTRY_VERIFY(!fx.f.state->isConnected());
        // Empties the collected lines, so the filter below finds the new reply alone. doc.txt was
        // shared without trouble before, which leaves the lost connection as the reason for
        // NOTCONNECTED.
        fx.client->take();
        fx.command(QStringLiteral("SHARE"), QStringLiteral("doc.txt"));
        QTRY_COMPARE(fx.client->lines.filter(QStringLiteral("SHARE:")), QStringList{QStringLiteral("SHARE:NOTCONNECTED:") + fx.path(QStringLiteral("doc.txt"))});
    }

    void privateLinksAreCopiedMailedAndOpened()
    {
        CommandsFixture fx;
        fx.f.writeLocal(QStringLiteral("doc.txt"), "doc");
        QVERIFY(fx.f.sync());
        const QString link = QStringLiteral("http://devserver.test/f/doc-link");
        // The link is known to the development server alone, so finding it on the clipboard shows
        // that it was asked for.
        fx.f.server.shares()->setPrivateLink(SyncTest::user, QStringLiteral("doc.txt"), link);
        // A known text to start from, so the link cannot be left over from an earlier test or
        // program.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));

        // Never uploaded: nothing is asked and the clipboard stays.
        fx.f.writeLocal(QStringLiteral("new.txt"), "x");
        fx.command(QStringLiteral("COPY_PRIVATE_LINK"), QStringLiteral("new.txt"));
        fx.command(QStringLiteral("COPY_PRIVATE_LINK"), QStringLiteral("doc.txt"));
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), link);

        fx.command(QStringLiteral("OPEN_PRIVATE_LINK"), QStringLiteral("doc.txt"));
        QTRY_COMPARE(fx.opened.size(), 1);
        QCOMPARE(fx.opened.at(0), QUrl(link));
        fx.command(QStringLiteral("EMAIL_PRIVATE_LINK"), QStringLiteral("doc.txt"));
        QTRY_COMPARE(fx.opened.size(), 2);
        const QUrl mail = fx.opened.at(1);
        QCOMPARE(mail.scheme(), QStringLiteral("mailto"));
        const QUrlQuery query(mail);
        // The subject's blanks and the link's reserved characters are encoded in a mailto URL;
        // full decoding gives back the readable text.
        QCOMPARE(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded), QStringLiteral("I shared something with you"));
        QCOMPARE(query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded), link);
    }

    void activityActionsAndLabelsReachTheGui()
    {
        CommandsFixture fx;
        fx.f.writeLocal(QStringLiteral("doc.txt"), "doc");
        QVERIFY(fx.f.sync());
        // Starts from the server's own capabilities and adds one entry, so that the others remain.
        // The map is set on the account directly, without another request.
        QVariantMap caps = fx.f.server.capabilities().value(QStringLiteral("capabilities")).toObject().toVariantMap();
        caps.insert(QStringLiteral("governance"), QVariantMap{{QStringLiteral("enabled"), true}});
        fx.f.account()->setCapabilities(caps);
        QSignalSpy activity(fx.api(), &SocketApi::fileActivityCommandReceived);
        QSignalSpy actions(fx.api(), &SocketApi::fileActionsCommandReceived);
        QSignalSpy labels(fx.api(), &SocketApi::governanceLabelsCommandReceived);
        // Lies outside every folder, and the signal comes nevertheless, with the path cleaned:
        // a/.. cancels out and leaves /nowhere/b.txt.
        fx.client->send("ACTIVITY:/nowhere/a/../b.txt\n");
        fx.command(QStringLiteral("FILE_ACTIONS"), QStringLiteral("./doc.txt"));
        fx.command(QStringLiteral("FILES_GOVERNANCE_LABELS"), QStringLiteral("doc.txt"));
        // Waits for the last of the three commands. They go over one connection in this order, so
        // the other two signals are expected by then.
        QTRY_COMPARE(labels.size(), 1);
        // value() gives an empty entry if the signal never came, so the test fails with a
        // comparison instead of stopping on an index out of range.
        QCOMPARE(activity.value(0).value(0).toString(), QStringLiteral("/nowhere/b.txt"));
        QCOMPARE(actions.value(0).value(0).toString(), fx.path(QStringLiteral("doc.txt")));
        QCOMPARE(labels.at(0).at(1).toString(), fx.path(QStringLiteral("doc.txt")));
        // The whole file id, not only its digits.
        QCOMPARE(labels.at(0).at(2).toString(), QString::fromLatin1(fx.record(QStringLiteral("doc.txt"))._fileId));
        // Eight is the width of the padded number at the start of an id, so a longer one must
        // carry the rest too.
        QVERIFY(labels.at(0).at(2).toString().size() > 8);
    }

    void lockAndUnlockGoToTheServer()
    {
        CommandsFixture fx;
        fx.f.writeLocal(QStringLiteral("doc.txt"), "doc");
        QVERIFY(fx.f.sync());
        fx.f.server.clearRequests();
        fx.command(QStringLiteral("LOCK_FILE"), QStringLiteral("doc.txt"));
        QTRY_COMPARE(fx.f.requests("LOCK").size(), 1);
        QVERIFY(fx.f.requests("LOCK").at(0).path.endsWith(QStringLiteral("/doc.txt")));
        // The journal is polled separately, because the request is seen at the server before its
        // reply can have changed the record.
        QTRY_VERIFY(fx.record(QStringLiteral("doc.txt"))._lockstate._locked);
        fx.command(QStringLiteral("UNLOCK_FILE"), QStringLiteral("doc.txt"));
        QTRY_COMPARE(fx.f.requests("UNLOCK").size(), 1);
        QTRY_VERIFY(!fx.record(QStringLiteral("doc.txt"))._lockstate._locked);
    }

    void editOpensTheServersEditor()
    {
        CommandsFixture fx;
        fx.f.server.setCapabilitiesOverride(DevServer::ShellRoutes::capabilities());
        fx.f.writeLocal(QStringLiteral("notes.md"), "# notes");
        fx.f.writeLocal(QStringLiteral("picture.bin"), "\x89PNGx");
        QVERIFY(fx.f.sync());
        fx.f.account()->fetchDirectEditors(QUrl(QStringLiteral("/ocs/v2.php/apps/files/api/v1/directEditing")), QStringLiteral("editors-1"));
        // The list of editors arrives with a later reply, so this is polled. Only once it is there
        // does the null for picture.bin below mean that no editor fits, and not that the list is
        // still empty.
        QTRY_VERIFY(SocketApi::directEditorForLocalFile(fx.path(QStringLiteral("notes.md"))));
        QVERIFY(!SocketApi::directEditorForLocalFile(fx.path(QStringLiteral("picture.bin"))));

        // Sent before notes.md, so by the time the editor opens this command has had its turn. The
        // single POST below shows that it asked for nothing.
        fx.command(QStringLiteral("EDIT"), QStringLiteral("picture.bin"));
        fx.command(QStringLiteral("EDIT"), QStringLiteral("notes.md"));
        QTRY_COMPARE(fx.opened.size(), 1);
        const auto posts = fx.f.requests("POST");
        QCOMPARE(posts.size(), 1);
        QCOMPARE(posts.at(0).path, QStringLiteral("/ocs/v2.php/apps/files/api/v1/directEditing/open"));
        const QUrlQuery query{QString::fromUtf8(posts.at(0).query)};
        // The file is named by its path on the server, with a leading slash, and not by its local
        // path.
        QCOMPARE(query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded), QStringLiteral("/notes.md"));
        QCOMPARE(query.queryItemValue(QStringLiteral("editorId")), QStringLiteral("text"));
        const auto *node = fx.f.model.node(SyncTest::user, QStringLiteral("notes.md"));
        QCOMPARE(fx.opened.at(0), QUrl(DevServer::ShellRoutes::editingUrl("http://devserver.test", node->fileId)));
    }

    void encryptWithoutKeysSaysSo()
    {
        CommandsFixture fx;
        QDir().mkpath(fx.path(QStringLiteral("empty")));
        QVERIFY(fx.f.sync());
        fx.f.server.clearRequests();
        // Takes whatever message box comes. It exists before the command is sent, so its timer is
        // already running when the box blocks.
        Answerer<QMessageBox> box([](QMessageBox *) { return true; }, [](QMessageBox *b) { clickBox(b, QMessageBox::Ok); });
        fx.command(QStringLiteral("ENCRYPT"), QStringLiteral("empty"));
        QTRY_VERIFY(box.answered);
        QCOMPARE(box.seen, QStringLiteral("Failed to encrypt folder at \"empty\""));
        QVERIFY(box.text.contains(fx.f.account()->prettyName()));
        // Without keys the command stops at the message: nothing was created or uploaded on the
        // server.
        QVERIFY(fx.f.requests("PUT").isEmpty() && fx.f.requests("POST").isEmpty());
    }

    void resolveConflictShowsBothVersions()
    {
        CommandsFixture fx;
        fx.f.writeLocal(QStringLiteral("a.txt"), "base");
        QVERIFY(fx.f.sync());
        // The conflict copy is made by hand from its name alone; the part in brackets is what ties
        // it to a.txt.
        const QString conflict = QStringLiteral("a (conflicted copy 2026-01-01 101010).txt");
        fx.f.writeLocal(conflict, "mine");
        QString base, local, remote;
        Answerer<ConflictDialog> dialog([](ConflictDialog *) { return true; }, [&](ConflictDialog *d) {
            base = d->baseFilename();
            local = d->localVersionFilename();
            remote = d->remoteVersionFilename();
            // The names are copied first, then the dialog is closed without a choice, so both
            // files stay as they are.
            d->reject();
        });
        // a.txt is no conflict copy. The answerer takes the first dialog that appears, and the
        // names checked below must be those of the copy sent second.
        fx.command(QStringLiteral("RESOLVE_CONFLICT"), QStringLiteral("a.txt"));
        fx.command(QStringLiteral("RESOLVE_CONFLICT"), conflict);
        QTRY_VERIFY(dialog.answered);
        QCOMPARE(base, QStringLiteral("a.txt"));
        QCOMPARE(local, fx.f.folder->path() + conflict);
        QCOMPARE(remote, fx.f.folder->path() + QStringLiteral("a.txt"));
    }

    void deleteItemRemovesOnlyWhatLiesInTheFolder()
    {
        CommandsFixture fx;
        fx.f.writeLocal(QStringLiteral("new/inner.txt"), "x");
        QTemporaryDir outside;
        QFile victim(outside.path() + QStringLiteral("/victim.txt"));
        QVERIFY(victim.open(QIODevice::WriteOnly));
        victim.close();
        // Makes the outside directory reachable by a path that begins with the folder's own, which
        // a check of the text alone would let through.
        QVERIFY(QFile::link(outside.path(), fx.path(QStringLiteral("link"))));

        // Out of the folder through "..", through a link, or the root itself:
        // refused without a question.
        {
            // Answers No to any box, so that an unexpected question is noticed without deleting
            // anything.
            Answerer<QMessageBox> unexpected([](QMessageBox *) { return true; }, [](QMessageBox *b) { clickBox(b, QMessageBox::No); });
            fx.command(QStringLiteral("DELETE_ITEM"), QStringLiteral("link/victim.txt"));
            // new/.. is the root again, and the second .. leaves it for the directory above.
            fx.command(QStringLiteral("DELETE_ITEM"), QStringLiteral("new/../../") + QFileInfo(outside.path()).fileName());
            fx.command(QStringLiteral("DELETE_ITEM"), QString());
            // A harmless command as a marker: its reply comes after the endpoint has taken up the
            // three before it, so a missing question is not just one that is late.
            fx.client->send("VERSION\n");
            QTRY_VERIFY(fx.client->lines.contains(QStringLiteral("VERSION:34.0.0beta4:1.1")));
            QVERIFY(!unexpected.answered);
        }
        QVERIFY(QFileInfo::exists(victim.fileName()));
        QVERIFY(QFileInfo::exists(fx.path(QString())));

        // Only the deletion question is answered with Yes. The answerer that says No ended with
        // its block above and cannot get to this box first.
        Answerer<QMessageBox> confirm([](QMessageBox *b) { return b->windowTitle() == QStringLiteral("Confirm deletion"); },
            [](QMessageBox *b) { clickBox(b, QMessageBox::Yes); });
        fx.command(QStringLiteral("DELETE_ITEM"), QStringLiteral("new"));
        QTRY_VERIFY(confirm.answered);
        QTRY_VERIFY(!QFileInfo::exists(fx.path(QStringLiteral("new"))));
        QVERIFY(QFileInfo::exists(victim.fileName()));
    }

    void moveItemMovesWithinTheFolderOnly()
    {
        CommandsFixture fx;
        fx.f.writeLocal(QStringLiteral("dir/keep.txt"), "x");
        QVERIFY(fx.f.sync());
        // Written after the sync, so the moved file is one that the server does not know yet.
        fx.f.writeLocal(QStringLiteral("dir/new.txt"), "new");
        QDir().mkpath(fx.path(QStringLiteral("target")));

        QString proposed;
        // Recognised by the object name that SocketApi gives its move dialog, so other file
        // dialogs are left alone.
        Answerer<QFileDialog> into([](QFileDialog *d) { return d->objectName() == QLatin1String(SocketApi::moveDialogName); },
            [&](QFileDialog *d) {
                // Read before choose() overwrites it: the dialog has to propose the file's present
                // place.
                proposed = d->selectedFiles().value(0);
                choose(d, fx.path(QStringLiteral("target/moved.txt")));
            });
        fx.command(QStringLiteral("MOVE_ITEM"), QStringLiteral("dir/new.txt"));
        QTRY_VERIFY(into.answered);
        QCOMPARE(proposed, fx.f.folder->path() + QStringLiteral("dir/new.txt"));
        // The move happens after the dialog has closed, so the result is polled for.
        QTRY_VERIFY(QFileInfo::exists(fx.path(QStringLiteral("target/moved.txt"))));
        QVERIFY(!QFileInfo::exists(fx.path(QStringLiteral("dir/new.txt"))));

        // A place outside the folder is refused with a box.
        QTemporaryDir outside;
        // Has the same condition as the first answerer, which stopped its timer after its one
        // answer and does not compete.
        Answerer<QFileDialog> away([](QFileDialog *d) { return d->objectName() == QLatin1String(SocketApi::moveDialogName); },
            [&](QFileDialog *d) {
                choose(d, outside.path() + QStringLiteral("/moved.txt"));
            });
        // Set up before the command as well, because the box follows as soon as the file dialog is
        // accepted.
        Answerer<QMessageBox> refusal([](QMessageBox *) { return true; }, [](QMessageBox *b) { clickBox(b, QMessageBox::Ok); });
        fx.command(QStringLiteral("MOVE_ITEM"), QStringLiteral("target/moved.txt"));
        // The box comes last, so once it is answered the file dialog must have been answered too.
        QTRY_VERIFY(refusal.answered);
        QVERIFY(away.answered);
        QVERIFY(refusal.text.contains(outside.path()));
        // A refused move leaves the file where it was, and nothing appears at the outside place.
        QVERIFY(QFileInfo::exists(fx.path(QStringLiteral("target/moved.txt"))));
        QVERIFY(!QFileInfo::exists(outside.path() + QStringLiteral("/moved.txt")));
    }
};

HALVIK_TEST_MAIN(TestSocketApiCommands)
#include "test_socket_api_commands.moc"
