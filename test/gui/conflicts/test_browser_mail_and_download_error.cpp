// Links leave the program only as http or https, new e-mails open as
// "mailto:" with subject and body, and the download error dialog keeps its
// details folded until asked.
#include "gui/conflicts/vfsdownloaderrordialog.h"
#include "gui/guiutility.h"

#include "syncfolderfixture.h"
#include "testutils/testmain.h"

#include <QtGui/QDesktopServices>
#include <QtCore/QUrlQuery>
#include <QtTest/QTest>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

using namespace FRW;

// Stands in for the desktop's handlers of the schemes it is registered for.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    // Links caught so far, in order of arrival; a refused link leaves the list empty.
    QList<QUrl> opened;

    UrlCatcher()
    {
        // Registration makes QDesktopServices::openUrl() call the slot below instead of starting a
        // desktop program. The table of handlers belongs to the whole process, so only one catcher
        // at a time can hold these schemes.
        for (const char *scheme : schemes) {
            QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
        }
    }
    ~UrlCatcher() override
    {
        // Takes the entries out again, so that each data row starts with a catcher of its own.
        for (const char *scheme : schemes) {
            QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
        }
    }

public slots:
    // Called by the name given at registration, so it has to stay a slot taking one QUrl; renaming
    // it alone would still compile but catch nothing.
    void open(const QUrl &url) { opened.append(url); }

private:
    // The schemes to be refused are caught too: a link that got through would be counted here
    // instead of reaching a real program.
    static constexpr const char *schemes[] = {"http", "https", "HTTPS", "file", "ftp", "mailto"};
};

class TestBrowserMailAndDownloadError : public QObject
{
    Q_OBJECT

private slots:
    void openBrowser_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << QUrl(QStringLiteral("https://cloud.example/apps/files")) << true;
        QTest::newRow("http") << QUrl(QStringLiteral("http://cloud.example/")) << true;
        // QUrl turns the scheme to lower case when it parses, so this link counts as https.
        QTest::newRow("capital scheme") << QUrl(QStringLiteral("HTTPS://cloud.example/")) << true;
        // A handler is registered for this scheme as well, so the expected false can only come
        // from openBrowser() itself.
        QTest::newRow("file") << QUrl(QStringLiteral("file:///etc/passwd")) << false;
        QTest::newRow("ftp") << QUrl(QStringLiteral("ftp://cloud.example/x")) << false;
        QTest::newRow("mailto") << QUrl(QStringLiteral("mailto:a@example.org")) << false;
        QTest::newRow("empty") << QUrl() << false;
        // Begins with http but does not parse: the host has a space in it and the port is above
        // 65535.
        QTest::newRow("invalid") << QUrl(QStringLiteral("http://exa mple.org:99999/")) << false;
    }
    void openBrowser()
    {
        QFETCH(QUrl, url);
        QFETCH(bool, opened);
        UrlCatcher catcher;
        QWidget parent;
        // A refused link shows no box either, even with a parent.
        QCOMPARE(Utility::openBrowser(url, &parent), opened);
        // Checked besides the return value, so that reporting success without passing the link on,
        // or passing it on twice, fails.
        QCOMPARE(catcher.opened.size(), opened ? 1 : 0);
        QVERIFY(!QApplication::activeModalWidget());
    }

    void openEmailComposer_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        // The body has its own "?", "=" and "&". Unless they are encoded, "&y=2" would split off
        // as a third query item.
        QTest::newRow("text") << "Link to a & b" << "https://cloud.example/f/12?x=1&y=2";
        // Empty texts still give both keys, each with an empty value.
        QTest::newRow("empty") << "" << "";
    }
    void openEmailComposer()
    {
        QFETCH(QString, subject);
        QFETCH(QString, body);
        UrlCatcher catcher;
        QVERIFY(Utility::openEmailComposer(subject, body));
        QCOMPARE(catcher.opened.size(), 1);
        const QUrl url = catcher.opened.first();
        QCOMPARE(url.scheme(), QStringLiteral("mailto"));
        // The path of a mailto link holds the recipient; it stays empty for the user to fill in.
        QCOMPARE(url.path(), QString());
        const QUrlQuery query(url);
        // Decoding undoes the percent encoding, and comparing the whole list also fixes the order
        // and rules out further items.
        QCOMPARE(query.queryItems(QUrl::FullyDecoded),
            (QList<QPair<QString, QString>>{{QStringLiteral("subject"), subject}, {QStringLiteral("body"), body}}));
    }

    void downloadErrorDetailsOnRequest()
    {
        VfsDownloadErrorDialog dialog(QStringLiteral("a very long file name that is not wrapped at all.pdf"),
            QStringLiteral("Server replied \"503 Service Unavailable\""));
        dialog.show();
        // A child widget counts as visible only while its window is shown, so the folding checks
        // below need this wait.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Download error"));
        QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
        auto *description = dialog.findChild<QLabel *>(QStringLiteral("descriptionLabel"));
        QCOMPARE(description->text(), QStringLiteral("Error downloading a very long file name that is not wrapped at all.pdf"));
        QVERIFY(!description->wordWrap());
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("explanationLabel"))->text(),
            QStringLiteral("a very long file name that is not wrapped at all.pdf could not be downloaded."));
        auto *details = dialog.findChild<QLabel *>(QStringLiteral("moreDetailsLabel"));
        auto *more = dialog.findChild<QPushButton *>(QStringLiteral("moreDetailsButton"));
        QVERIFY(!details->isVisible());
        QCOMPARE(more->text(), QStringLiteral("> More details"));
        // One click unfolds the text and hides the button, so the details cannot be folded again.
        QTest::mouseClick(more, Qt::LeftButton);
        QVERIFY(details->isVisible());
        QVERIFY(details->wordWrap());
        QCOMPARE(details->text(), QStringLiteral("Server replied \"503 Service Unavailable\""));
        QVERIFY(!more->isVisible());
        QTest::mouseClick(dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    void aFolderReportsAFailedDownload()
    {
        SyncFolderTest::FolderFixture f;
        // The folder is only the context object here: the connection ends with it, while showFor
        // runs as a plain function.
        QObject::connect(f.folder, &Folder::virtualFileDownloadFailed, f.folder, &VfsDownloadErrorDialog::showFor);
        // No download takes place. The signal is emitted by hand, the folder passes it on as
        // virtualFileDownloadFailed, and that opens the dialog.
        emit f.folder->vfs().failureHydrating(1, 503, QStringLiteral("Service Unavailable"), QStringLiteral("film.mp4"));
        auto *dialog = GuiTest::waitForWindow<VfsDownloadErrorDialog>();
        QVERIFY(dialog);
        // The test never owns this dialog, so closing has to delete it.
        QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("descriptionLabel"))->text(), QStringLiteral("Error downloading film.mp4"));
        auto *details = dialog->findChild<QLabel *>(QStringLiteral("moreDetailsLabel"));
        QVERIFY(details->text().contains(QStringLiteral("Service Unavailable")));
        QVERIFY(!details->isVisible());
        QPointer<VfsDownloadErrorDialog> alive(dialog);
        dialog->close();
        // Deletion on close waits for the event loop, so the pointer turns null a little later and
        // not within close().
        QTRY_VERIFY(!alive);
    }
};

HALVIK_TEST_MAIN(TestBrowserMailAndDownloadError)
#include "test_browser_mail_and_download_error.moc"
