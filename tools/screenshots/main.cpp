// Renders the program's windows, brought up the way the program brings them
// up against the development server, into PNG files: one per window and
// colour scheme. Used by scripts/screenshots; add a scene to the table below
// for every new window.
#include "devserver/httpserver.h"
#include "devserver/server.h"
#include "devserver/servermodel.h"
#include "devserver/testcertificates.h"
#include "conflictsscenes.h"
#include "filedetailsscene.h"
#include "folderactionsscenes.h"
#include "integrationscenes.h"
#include "searchscene.h"
#include "settingsscenes.h"
#include "sharescene.h"
#include "trayscenes.h"
#include "traypopupscenes.h"
#include "activitiesscenes.h"
#include "accountmenuscene.h"
#include "userstatusscenes.h"
#include "wizardscenes.h"
#include "gui/account/accountmanager.h"
#include "gui/account/legacyaccountselectiondialog.h"
#include "gui/account/proxyauthdialog.h"
#include "gui/account/sslerrordialog.h"
#include "gui/creds/httpcredentialsgui.h"
#include "gui/creds/webflowcredentials.h"
#include "gui/creds/webflowcredentialsdialog.h"
#include "gui/folders/folder.h"
#include "gui/englishplurals.h"
#include "gui/guiutility.h"
#include "gui/massdeletionquestions.h"
#include "gui/tray/usermodel.h"
#include "gui/processentry.h"
#include "libsync/config/configfile.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkReply>
#include <QtWidgets/QApplication>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleFactory>

#include <functional>
#include <iostream>

using namespace FRW;

namespace {

// The development server with alice, on loopback HTTP and HTTPS.
struct DevelopmentServer
{
    // Members are built in the order they are declared: the folder must exist before the
    // certificates are written into it, and it is removed after everything below it has gone.
    QTemporaryDir certificateDir;
    DevServer::TestCertificates certificates = DevServer::TestCertificates::generate(certificateDir.path());
    DevServer::ServerModel model;
    // The server keeps to the model and the listeners to the server by pointer, so this order of
    // declaration also makes the listeners go first at the end.
    DevServer::Server server{&model};
    DevServer::HttpServer http{&server};
    DevServer::HttpServer https{&server};
    // A third listener on the same server, which asks for proxy credentials. As all three share
    // one server and model, a user or fault added once counts for each of them.
    DevServer::HttpServer proxy{&server};

    DevelopmentServer()
    {
        model.addUser(QStringLiteral("alice"), QStringLiteral("alice-secret"), QStringLiteral("Alice A."));
        // Port 0 lets the system pick a free port, so runs do not clash over a fixed one; url()
        // and serverPort() give the port that was picked.
        http.listen(QHostAddress::LocalHost, 0);
        // The TLS configuration is set before listening, so that the first connection already
        // finds it.
        https.setTlsConfiguration(certificates.serverConfiguration());
        https.listen(QHostAddress::LocalHost, 0);
        proxy.setProxyCredentials(QStringLiteral("pat"), QStringLiteral("proxy-secret"));
        proxy.listen(QHostAddress::LocalHost, 0);
    }

    // Only meaningful once the listener is listening, which the constructor has seen to.
    QUrl url(const DevServer::HttpServer &listener) const { return QUrl(QString::fromLatin1(listener.baseUrl())); }
};

// Makes an account for alice without adding it to the account manager's list. The caller has to
// hold the pointer while requests run. The server version is set by hand, as no connection is made
// here that could fetch it.
AccountPtr account(const QUrl &url)
{
    AccountPtr account = AccountManager::createAccount();
    account->setUrl(url);
    account->setDavUser(QStringLiteral("alice"));
    account->setServerVersion(QStringLiteral("30.0.2"));
    account->setCredentials(new HttpCredentialsGui(QStringLiteral("alice"), QStringLiteral("alice-secret"), QByteArray(), QByteArray()));
    return account;
}

// Waits for a visible window of the type (and, when given, for it to be
// ready), saves its picture and closes it.
template <typename T>
bool captureWhenShown(const QString &file, const std::function<void()> &bringUp, const std::function<bool(T *)> &ready = {})
{
    // Written by the timer's handler through a reference. It stays false when no matching window
    // turns up before the deadline or when the picture cannot be written.
    bool saved = false;
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Looks through the application's top-level windows on each tick, because bringUp returns
        // no pointer and the window may be created deep inside the program's own code.
        const auto widgets = QApplication::topLevelWidgets();
        for (QWidget *widget : widgets) {
            auto *window = qobject_cast<T *>(widget);
            // A window that is hidden or not yet ready is passed over, and the next tick 50 ms
            // later looks again.
            if (!window || !window->isVisible() || (ready && !ready(window))) {
                continue;
            }
            // Stopped before events are processed, as a further tick in there would run this
            // handler a second time. The stopped timer is also what ends the waiting loop below.
            poll.stop();
            // Let the layout settle before the picture.
            QCoreApplication::processEvents();
            saved = window->grab().save(file);
            std::cout << (saved ? "wrote " : "could not write ") << qPrintable(file) << std::endl;
            // Rejecting a dialog answers it with its cancel path, so a question is declined and a
            // nested exec() in bringUp can return.
            if (auto *dialog = qobject_cast<QDialog *>(window)) {
                dialog->reject();
            } else {
                window->close();
            }
            // Leaves after the first match: closing it may have destroyed other windows in the
            // list.
            return;
        }
    });
    // Started before bringUp, which may block in a dialog's own event loop. The timer still fires
    // in that loop, so the window is captured and closed from within.
    poll.start();
    bringUp();
    // The 30 seconds begin when bringUp has returned. If the window was already captured inside
    // bringUp, the timer is stopped and the loop does not run at all.
    const QDeadlineTimer deadline(30000);
    while (poll.isActive() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return saved;
}

using Scene = std::function<bool(DevelopmentServer &, const QString &file)>;

// The table is built on the first call and kept. Its order is the order in which main renders the
// scenes: the ones written out here first, then those of each scene list.
const QList<QPair<QString, Scene>> &scenes()
{
    // Holds the accounts whose requests are still running when bringUp returns. The local pointer
    // ends there, and without this copy the account could go before its window appears. Being
    // static, it can be used in the lambdas without a capture and lasts until the program ends.
    static std::vector<AccountPtr> keep;
    static const QList<QPair<QString, Scene>> table = [] {
    QList<QPair<QString, Scene>> table{
        {QStringLiteral("file-details"),
            [](DevelopmentServer &server, const QString &file) { return captureFileDetails(server.server, server.url(server.http), file); }},
        {QStringLiteral("user-status"),
            [](DevelopmentServer &server, const QString &file) {
                return captureUserStatusWindow(server.server, server.url(server.http), UserStatusScene::Window, file);
            }},
        {QStringLiteral("user-status-emoji-picker"),
            [](DevelopmentServer &server, const QString &file) {
                return captureUserStatusWindow(server.server, server.url(server.http), UserStatusScene::EmojiPicker, file);
            }},
        {QStringLiteral("assistant"),
            [](DevelopmentServer &server, const QString &file) { return captureAssistantWindow(server.server, server.url(server.http), file); }},
        {QStringLiteral("incoming-call"),
            [](DevelopmentServer &server, const QString &file) {
                // The flag before the file chooses the caller's picture: false here, true in the
                // next scene.
                return captureIncomingCallWindow(server.server, server.url(server.http), false, file);
            }},
        {QStringLiteral("incoming-call-caller-picture"),
            [](DevelopmentServer &server, const QString &file) {
                return captureIncomingCallWindow(server.server, server.url(server.http), true, file);
            }},
        {QStringLiteral("search-empty"),
            [](DevelopmentServer &server, const QString &file) {
                return captureSearchWindow(server.server, server.url(server.http), SearchSceneState::Empty, file);
            }},
        {QStringLiteral("search-loading"),
            [](DevelopmentServer &server, const QString &file) {
                return captureSearchWindow(server.server, server.url(server.http), SearchSceneState::Loading, file);
            }},
        {QStringLiteral("search-results"),
            [](DevelopmentServer &server, const QString &file) {
                return captureSearchWindow(server.server, server.url(server.http), SearchSceneState::Results, file);
            }},
        {QStringLiteral("search-error"),
            [](DevelopmentServer &server, const QString &file) {
                return captureSearchWindow(server.server, server.url(server.http), SearchSceneState::Error, file);
            }},
        {QStringLiteral("untrusted-certificate"),
            [](DevelopmentServer &server, const QString &file) {
                // The request goes to the HTTPS listener, whose certificate was made for this run,
                // so the TLS check fails and brings up the dialog.
                return captureWhenShown<SslErrorDialog>(file, [&] {
                    const AccountPtr acc = account(server.url(server.https));
                    keep.push_back(acc);
                    acc->sendRawRequest("GET", QUrl(server.url(server.https).toString() + QStringLiteral("/status.php")));
                });
            }},
        {QStringLiteral("proxy-authentication"),
            [](DevelopmentServer &server, const QString &file) {
                return captureWhenShown<ProxyAuthDialog>(file, [&] {
                    const AccountPtr acc = account(server.url(server.http));
                    keep.push_back(acc);
                    // The proxy is given without a user name or password, while the listener
                    // demands them, so the request below ends in the question for them.
                    acc->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), server.proxy.serverPort()));
                    acc->sendRawRequest("GET", QUrl(server.url(server.http).toString() + QStringLiteral("/status.php")));
                });
            }},
        {QStringLiteral("legacy-account-selection"),
            [](DevelopmentServer &server, const QString &file) {
                return captureWhenShown<LegacyAccountSelectionDialog>(file, [&] {
                    const QString url = server.url(server.http).toString();
                    // The dialog is built directly from pairs of id and label, so this scene needs
                    // no account and sends no request.
                    auto *dialog = new LegacyAccountSelectionDialog({{QStringLiteral("0"), QStringLiteral("Alice A. - ") + url},
                        {QStringLiteral("1"), QStringLiteral("Bob B. - ") + url}});
                    // Nothing here keeps the pointer, so the dialog has to delete itself once the
                    // capture closes it.
                    dialog->setAttribute(Qt::WA_DeleteOnClose);
                    // open() returns at once, unlike exec(), and the waiting loop of
                    // captureWhenShown then drives the dialog.
                    dialog->open();
                });
            }},
        {QStringLiteral("enter-password"),
            [](DevelopmentServer &server, const QString &file) {
                // Makes the server answer a GET of its root with 401 and a Basic challenge. It is
                // added before the credentials ask, so that they find a server that wants a
                // password and show the input dialog.
                DevServer::Fault basic;
                basic.method = "GET";
                basic.path = QStringLiteral("/");
                basic.status = 401;
                basic.headers = {{"WWW-Authenticate", "Basic realm=\"Brimvale\""}};
                server.server.addFault(basic);
                return captureWhenShown<QInputDialog>(file, [&] {
                    const AccountPtr acc = account(server.url(server.http));
                    keep.push_back(acc);
                    acc->credentials()->askFromUser();
                });
            }},
        {QStringLiteral("remove-all-files"),
            [](DevelopmentServer &, const QString &file) {
                // Static, so that it outlives the call that asks the question. The answer given by
                // the capture is dropped by the empty callback.
                static MassDeletionQuestions questions;
                return captureWhenShown<QMessageBox>(file, [&] {
                    questions.askRemoveAllFiles(Folder::removeAllFilesQuestion(SyncFileItem::Up, QStringLiteral("Halvik")), [](bool) {});
                });
            }},
        {QStringLiteral("remove-account"),
            [](DevelopmentServer &server, const QString &file) {
                // The tray's question before an account is removed; declined by the capture.
                AccountState *added = nullptr;
                // The added pointer is filled inside bringUp and read again after the capture, so
                // it has to live outside the lambda.
                const bool saved = captureWhenShown<QMessageBox>(file, [&] {
                    added = AccountManager::instance()->addAccount(account(server.url(server.http)));
                    // Created on the first run of this lambda, after the account was added. The
                    // last row is taken to be that account: with one account listed, rowCount() -
                    // 1 is row 0.
                    static UserModel users;
                    users.removeAccount(users.rowCount() - 1);
                });
                // Declined, the account stayed: it goes now, so that no later scene lists it.
                if (added) {
                    AccountManager::instance()->deleteAccount(added);
                }
                return saved;
            }},
        {QStringLiteral("relogin"),
            [](DevelopmentServer &server, const QString &file) {
                // No real browser: the login page counts as opened.
                Utility::setUrlLauncher([](const QUrl &) { return true; });
                return captureWhenShown<WebFlowCredentialsDialog>(
                    file,
                    [&] {
                        const AccountPtr acc = account(server.url(server.http));
                        // Replaces the password credentials that account() set, so that asking the
                        // user leads to the browser login and not to a password prompt.
                        acc->setCredentials(new WebFlowCredentials(QStringLiteral("alice"), QStringLiteral("revoked")));
                        keep.push_back(acc);
                        acc->credentials()->askFromUser();
                    },
                    // Once the login page is open and the panel waits for the browser.
                    [](WebFlowCredentialsDialog *dialog) {
                        // A dialog without this label counts as not ready, so the capture keeps
                        // polling. The test compares the English text, so a reworded or translated
                        // status would run into the deadline.
                        const auto *status = dialog->findChild<QLabel *>(QStringLiteral("statusLabel"));
                        return status && status->text().startsWith(QLatin1String("Waiting for authorization"));
                    });
            }},
    };
    // The Sharing tab, one scene per state.
    for (const QString &name : shareSceneNames()) {
        // The name is captured by value here and in the loops below, because the scene runs long
        // after the loop variable has gone.
        table.append({name, [name](DevelopmentServer &server, const QString &file) {
                          // The place of the name differs between the capture functions. Here it
                          // stands next to the file and both are strings, so swapping them would
                          // still compile.
                          return captureShareScene(server.server, server.url(server.http), name, file);
                      }});
    }
    for (const QString &name : settingsSceneNames()) {
        table.append({name, [name](DevelopmentServer &server, const QString &file) {
                          return captureSettingsScene(name, server.server, server.url(server.http), file);
                      }});
    }
    for (const QString &name : integrationSceneNames()) {
        table.append({name, [name](DevelopmentServer &server, const QString &file) {
                          return captureIntegrationScene(server.server, server.url(server.http), name, file);
                      }});
    }
    for (const QString &name : traySceneNames()) {
        // These scenes take no server; the unnamed parameter only keeps the signature that Scene
        // asks for.
        table.append({name, [name](DevelopmentServer &, const QString &file) { return captureTrayScene(name, file); }});
    }
    for (const QString &name : activitiesSceneNames()) {
        table.append({name, [name](DevelopmentServer &server, const QString &file) {
                          return captureActivitiesScene(name, server.server, server.url(server.http), file);
                      }});
    }
    for (const QString &name : trayPopupSceneNames()) {
        table.append({name, [name](DevelopmentServer &server, const QString &file) {
                          return captureTrayPopupScene(name, server.server, server.url(server.http), file);
                      }});
    }
    for (const QString &name : wizardSceneNames()) {
        table.append({name, [name](DevelopmentServer &server, const QString &file) {
                          // The wizard gets both addresses, plain HTTP first and HTTPS second.
                          // Both are QUrl, so the compiler would not notice a swap.
                          return captureWizardScene(server.server, server.url(server.http), server.url(server.https), name, file);
                      }});
    }
    for (const QString &name : folderActionsSceneNames()) {
        table.append({name, [name](DevelopmentServer &server, const QString &file) {
                          return captureFolderActionsScene(name, server.server, server.url(server.http), file);
                      }});
    }
    for (const QString &name : conflictsSceneNames()) {
        table.append({name, [name](DevelopmentServer &server, const QString &file) {
                          return captureConflictsScene(name, server.server, server.url(server.http), file);
                      }});
    }
    for (const QString &name : accountMenuSceneNames()) {
        table.append({name, [name](DevelopmentServer &server, const QString &file) {
                          return captureAccountMenuScene(name, server.server, server.url(server.http), file);
                      }});
    }
    // Ends the lambda that is called on the spot to fill the static table, which is const from
    // then on.
    return table;
    }();
    return table;
}

// "light" and "dark" are this tool's own palettes; "desktop-dark" keeps the
// palette the desktop hands to Qt (a GTK desktop's dark theme through Qt's
// GTK platform theme, as scripts/screenshots starts it), the one a user of
// such a desktop sees.
void applyTheme(QApplication &app, const QString &theme)
{
    // Fusion is set for each theme, the desktop ones included; the application takes ownership of
    // the style.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Returns before a palette is set, so the desktop's own colours stay in use. Any theme name
    // that starts with "desktop" ends here.
    if (theme.startsWith(QLatin1String("desktop"))) {
        return;
    }
    // Only the exact word "dark" selects the dark colours. Another name, such as "light", keeps
    // the style's standard palette.
    const bool dark = theme == QLatin1String("dark");
    // Starts from the palette of the style just set, so the roles not overridden below still have
    // a colour.
    QPalette palette = app.style()->standardPalette();
    if (dark) {
        // Fusion outlines frames and boxes in a darker window colour: the
        // fields stay lighter than that, so their edges show.
        palette.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
        palette.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xe8));
        palette.setColor(QPalette::Base, QColor(0x42, 0x42, 0x42));
        palette.setColor(QPalette::AlternateBase, QColor(0x3a, 0x3a, 0x3a));
        palette.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xe8));
        palette.setColor(QPalette::Button, QColor(0x3c, 0x3c, 0x3c));
        palette.setColor(QPalette::ButtonText, QColor(0xe8, 0xe8, 0xe8));
        palette.setColor(QPalette::Highlight, QColor(0x2f, 0x6f, 0xb3));
        palette.setColor(QPalette::HighlightedText, Qt::white);
        palette.setColor(QPalette::Link, QColor(0x6c, 0xb6, 0xff));
        palette.setColor(QPalette::ToolTipBase, QColor(0x3a, 0x3a, 0x3a));
        palette.setColor(QPalette::ToolTipText, QColor(0xe8, 0xe8, 0xe8));
        palette.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
        // The bevel shades of a dark desktop: "light" is a little above the
        // buttons, not white (placeholders and skeletons are drawn in it).
        palette.setColor(QPalette::Light, QColor(0x50, 0x50, 0x50));
        palette.setColor(QPalette::Midlight, QColor(0x46, 0x46, 0x46));
        palette.setColor(QPalette::Mid, QColor(0x33, 0x33, 0x33));
        palette.setColor(QPalette::Dark, QColor(0x26, 0x26, 0x26));
        palette.setColor(QPalette::Shadow, QColor(0x14, 0x14, 0x14));
        // Has to follow the calls above: setColor without a group writes the colour for all
        // groups, disabled included, and would undo the grey. Disabled text thus drops from 0xe8
        // to 0x80.
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
            palette.setColor(QPalette::Disabled, role, QColor(0x80, 0x80, 0x80));
        }
    }
    // Set on the application, so windows created later by the scenes pick it up.
    app.setPalette(palette);
}

}

// Sets up the process, the options, a private settings folder and the look, then starts the server
// and runs the wanted scenes one after another in this single process. State left behind by one
// scene is therefore still there for the next.
int main(int argc, char **argv)
{
    // The Quick Controls style and text rendering of the program itself.
    FRW::prepareProcess();
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Renders the program's windows into PNG files."));
    parser.addHelpOption();
    // The default is a relative path, so it depends on the folder the tool is started from.
    parser.addOption({QStringLiteral("out"), QStringLiteral("Folder of the pictures."), QStringLiteral("folder"), QStringLiteral("docs/screenshots")});
    parser.addOption({QStringLiteral("theme"), QStringLiteral("light, dark, or desktop-dark (the desktop's own palette)."), QStringLiteral("theme"), QStringLiteral("light")});
    parser.addPositionalArgument(QStringLiteral("scene"), QStringLiteral("Scenes to render (all when none is given)."));
    // Ends the program itself for --help or an unknown option, so nothing below runs in those
    // cases.
    parser.process(app);

    // The program's settings go to a folder of this run only.
    QTemporaryDir settings;
    // Has to come before the scenes, which create accounts and folders. The temporary folder is
    // declared in main so that it lasts through all of them.
    ConfigFile::setConfDir(settings.path());
    const QString theme = parser.value(QStringLiteral("theme"));
    // Needs the application object, and comes before any window is created.
    applyTheme(app, theme);
    // The program's English plurals ("1 file", "2 files").
    FRW::installEnglishPlurals(&app);
    FRW::resolveQuickControlsTheme();
    // Creates missing parent folders too, and an existing folder is fine.
    QDir().mkpath(parser.value(QStringLiteral("out")));

    // Built after the application and the settings folder, and shared by all scenes of the run.
    DevelopmentServer server;
    // The constructor cannot report a failure, so the certificates are checked here before any
    // scene uses the HTTPS listener.
    if (!server.certificates.isValid()) {
        std::cerr << "no test certificates: " << qPrintable(server.certificates.error) << std::endl;
        return 1;
    }
    const QStringList wanted = parser.positionalArguments();
    int failures = 0;
    // Follows the table's order, not the order of the names on the command line.
    for (const auto &[name, scene] : scenes()) {
        // With no names given nothing is skipped. Otherwise a scene runs only when its full name
        // is listed; "search" alone does not select "search-empty".
        if (!wanted.isEmpty() && !wanted.contains(name)) {
            continue;
        }
        // The theme is part of the name, so runs with different themes can share a folder:
        // "search-empty" with the theme "light" becomes docs/screenshots/search-empty-light.png by
        // default.
        const QString file = QDir(parser.value(QStringLiteral("out"))).filePath(name + QLatin1Char('-') + theme + QStringLiteral(".png"));
        // A failed scene is reported and counted, and the rest still run, so one pass shows all
        // the failures.
        if (!scene(server, file)) {
            std::cerr << "scene " << qPrintable(name) << " showed no window" << std::endl;
            ++failures;
        }
    }
    // The count is reduced to 0 or 1, since exit codes are cut to eight bits on many systems and a
    // raw count could wrap round to success.
    return failures == 0 ? 0 : 1;
}
