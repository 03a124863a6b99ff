/*
 * Sets up one account without a window: makes the local folder, checks the server and the app
 * password, stores the account and writes the sync folder's settings. The steps form a chain over
 * the event loop: handleAccountSetupFromCommandLine() leads to the server check, then to a listing
 * of the root, then to saving the credentials, then to the folder, each begun from the result of
 * the one before. The ends of the chain meet in printAccountSetupFromCommandLineStatusAndExit(),
 * which takes back a created folder on failure, reports once and deletes the job. The folder work
 * sits behind AccountSetupFolders, which setFolders() can replace.
 */
#include "gui/accountsetupfromcommandlinejob.h"

#include "common/filesystembase.h"
#include "common/plugin.h"
#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "gui/account/accountmanager.h"
#include "gui/creds/webflowcredentials.h"
#include "libsync/config/configfile.h"
#include "libsync/config/settingsfilelayout.h"
#include "libsync/config/theme.h"
#include "libsync/network/networkjobs.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QSettings>
#include <QtCore/QTextStream>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>

namespace FRW {

Q_LOGGING_CATEGORY(lcAccountSetupCommandLineJob, "brimvale.gui.accountsetupcommandlinejob", QtInfoMsg)

namespace {
    // The one shared place for the folder object: setFolders() assigns it and folders() reads it.
    // As a static inside a function it is built on first use, so no order of start-up between
    // source files matters.
    std::shared_ptr<AccountSetupFolders> &foldersSeam()
    {
        static std::shared_ptr<AccountSetupFolders> folders;
        return folders;
    }

    // Makes the default object when none is set, so setFolders() with a null pointer brings the
    // default back at the next call. The reference holds until setFolders() replaces the object,
    // so callers use it at once and do not keep it.
    AccountSetupFolders &folders()
    {
        auto &seam = foldersSeam();
        if (!seam) {
            seam = std::make_shared<AccountSetupFolders>();
        }
        return *seam;
    }

    // The groups under an account in which sync folders can be stored. addFolder() writes to the
    // first or the third, but the path check has to look through all three.
    const char *const folderGroups[] = {SettingsLayout::foldersGroupC, SettingsLayout::multiFoldersGroupC,
        SettingsLayout::foldersWithPlaceholdersGroupC};

    // Every sync folder's local path stored in the settings file.
    QStringList storedFolderPaths()
    {
        QStringList paths;
        auto settings = ConfigFile::settingsWithGroup(QLatin1String(SettingsLayout::accountsGroupC));
        const auto accountIds = settings->childGroups();
        for (const QString &id : accountIds) {
            for (const char *group : folderGroups) {
                // Group names are relative to the open group, so the endGroup() below has to match
                // this call in each round; otherwise the next group would be looked up inside this
                // one.
                settings->beginGroup(id + QLatin1Char('/') + QLatin1String(group));
                const auto aliases = settings->childGroups();
                for (const QString &alias : aliases) {
                    paths.append(settings->value(alias + QStringLiteral("/localPath")).toString());
                }
                settings->endGroup();
            }
        }
        return paths;
    }

    // The path with links resolved as far as it exists, cleaned, ending in '/'.
    QString comparableForm(const QString &path)
    {
        const QFileInfo info(path);
        QString form;
        if (info.exists()) {
            form = info.canonicalFilePath();
        } else {
            // A path that does not exist has no canonical form, so its nearest existing ancestor
            // is resolved and the missing names are put back. If /home/a links to /data/a, then
            // /home/a/new/sub, not made yet, becomes /data/a/new/sub/. The recursion ends at the
            // latest where a path is its own parent.
            const QString parent = QFileInfo(QDir::cleanPath(path)).path();
            form = parent == QDir::cleanPath(path) ? path : comparableForm(parent) + QLatin1Char('/') + info.fileName();
        }
        form = QDir::cleanPath(form);
        // The closing slash makes the prefix tests below compare whole names: /data/sync2/ does
        // not begin with /data/sync/, though it would without the slashes.
        return form.endsWith(QLatin1Char('/')) ? form : form + QLatin1Char('/');
    }
}

// ---- the folder manager's part, kept to the settings file ----

AccountSetupFolders::~AccountSetupFolders() = default;

// Returns an empty string when the path may be used, otherwise the reason as text for the user.
// The path need not exist yet. Both sides of each comparison go through comparableForm(), so a
// link to a sync folder is recognised as that folder.
QString AccountSetupFolders::checkPathValidityForNewFolder(const QString &path) const
{
    const QString shown = QDir::toNativeSeparators(path);
    if (path.isEmpty()) {
        return QCoreApplication::translate("FolderMan", "Please choose a different location. The selected folder isn't valid.");
    }
    const Qt::CaseSensitivity cs = Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    const QString user = comparableForm(path);
    const auto stored = storedFolderPaths();
    for (const QString &folderPath : stored) {
        if (folderPath.isEmpty()) {
            continue;
        }
        const QString folder = comparableForm(folderPath);
        // Catches the same folder and a new one around a stored one: with /data/a/sync/ stored,
        // both /data/a/sync and /data/a end here.
        if (folder.compare(user, cs) == 0 || folder.startsWith(user, cs)) {
            return QCoreApplication::translate("FolderMan", "Please choose a different location. %1 is already being used as a sync folder.")
                .arg(shown);
        }
        // The other direction, a new folder inside a stored one: /data/a/sync/photos with
        // /data/a/sync/ stored.
        if (user.startsWith(folder, cs)) {
            return QCoreApplication::translate("FolderMan",
                "Please choose a different location. %1 is already contained in a folder used as a sync folder.")
                .arg(shown);
        }
    }
    return QString();
}

// Writes the folder's settings first and its journal second. False means that one of the two
// failed; what was already written is left to the caller, which deletes the account.
bool AccountSetupFolders::addFolder(AccountState *accountState, const NewSyncFolder &folder)
{
    const AccountPtr account = accountState->account();
    auto settings = ConfigFile::settingsWithGroup(QLatin1String(SettingsLayout::accountsGroupC));
    // The number of folders stored so far, over all accounts and groups, serves as the new alias:
    // "0" for the first one.
    const QString alias = QString::number(storedFolderPaths().size());
    const char *group = folder.virtualFilesMode == Vfs::Off ? SettingsLayout::foldersGroupC : SettingsLayout::foldersWithPlaceholdersGroupC;
    QString localPath = folder.localPath;
    // The journal's name is appended directly to this path further down, so the slash has to be
    // there.
    if (!localPath.endsWith(QLatin1Char('/'))) {
        localPath += QLatin1Char('/');
    }
    const QString journal = SyncJournalDb::makeDbName(localPath, account->url(), folder.targetPath, account->credentials()->user());

    settings->beginGroup(account->id() + QLatin1Char('/') + QLatin1String(group) + QLatin1Char('/') + SettingsLayout::escapeFolderAlias(alias));
    settings->setValue(QStringLiteral("localPath"), localPath);
    settings->setValue(QStringLiteral("journalPath"), journal);
    settings->setValue(QStringLiteral("targetPath"), folder.targetPath);
    settings->setValue(QStringLiteral("paused"), false);
    settings->setValue(QStringLiteral("ignoreHiddenFiles"), true);
    settings->setValue(QStringLiteral("virtualFilesMode"), Vfs::modeToString(folder.virtualFilesMode));
    settings->setValue(QStringLiteral("version"), folder.virtualFilesMode == Vfs::WindowsCfApi ? 3 : 2);
    settings->endGroup();
    // setValue() may keep changes in memory. sync() forces them out, so that the status below
    // tells whether the file could be written.
    settings->sync();
    if (settings->status() != QSettings::NoError) {
        return false;
    }

    // Everything is synced: the selective-sync inclusion list holds the root.
    SyncJournalDb db(localPath + journal);
    // With virtual files, what the server has arrives online-only: without
    // a pin on the root every file would come down in full.
    if (folder.virtualFilesMode != Vfs::Off && !db.internalPinStates().setForPath(QByteArray(), PinState::OnlineOnly)) {
        return false;
    }
    return db.setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, {QStringLiteral("/")});
}

// ---- the run ----

AccountSetupFromCommandLineJob::AccountSetupFromCommandLineJob(QString appPassword, QString userId, QUrl serverUrl, QString localDirPath,
    bool isVfsEnabled, QString remoteDirPath, QObject *parent)
    : QObject(parent)
    , _appPassword(std::move(appPassword))
    , _userId(std::move(userId))
    , _serverUrl(std::move(serverUrl))
    , _localDirPath(std::move(localDirPath))
    , _isVfsEnabled(isVfsEnabled)
    , _remoteDirPath(std::move(remoteDirPath))
{
}

AccountSetupFromCommandLineJob::~AccountSetupFromCommandLineJob() = default;

// Turns a run that ends the process into one that hands its exit code and text to the answer. Call
// it before the start, because the first checks can already report from inside the starting call.
void AccountSetupFromCommandLineJob::answerTo(Answer answer)
{
    _answer = std::move(answer);
    _endsProcess = false;
}

void AccountSetupFromCommandLineJob::tell(const QString &line)
{
    // A scripted set-up reads its result where it ran, not only in the log.
    if (_endsProcess) {
        QTextStream(stderr) << line << Qt::endl;
    }
    // Kept in both modes, since the answer receives all told lines joined by line breaks.
    _told.append(line);
}

void AccountSetupFromCommandLineJob::setFolders(std::shared_ptr<AccountSetupFolders> folders)
{
    foldersSeam() = std::move(folders);
}

// A relative path is taken from the current directory of the process: started in /home/a,
// "x/../sync" gives /home/a/sync.
QString AccountSetupFromCommandLineJob::absoluteLocalPath(const QString &path)
{
    return QDir::cleanPath(QDir(path).absolutePath());
}

// Runs the checks that need no server first, then builds the account and starts the requests. A
// failure in this part reports before the method returns; later outcomes come through the event
// loop.
void AccountSetupFromCommandLineJob::handleAccountSetupFromCommandLine()
{
    auto *manager = AccountManager::instance();
    // Accounts are looked up as user@host, without scheme, port or path. This comes before the
    // check for any account so that the same account gets the more exact message.
    if (manager->accountFromUserId(QStringLiteral("%1@%2").arg(_userId, _serverUrl.host()))) {
        printAccountSetupFromCommandLineStatusAndExit(QStringLiteral("Account %1 already exists!").arg(QDir::toNativeSeparators(_userId)), true);
        return;
    }
    // This client keeps one account.
    if (!manager->accounts().isEmpty()) {
        printAccountSetupFromCommandLineStatusAndExit(QStringLiteral("Adding another account is not allowed in this client."), true);
        return;
    }

    if (!_localDirPath.isEmpty()) {
        // Done before the first request, so a bad path ends the run without contacting the server.
        // Later failures take the folder away again through the report.
        const QString failure = prepareLocalFolder();
        if (!failure.isEmpty()) {
            printAccountSetupFromCommandLineStatusAndExit(failure, true);
            return;
        }
    }

    auto *credentials = new WebFlowCredentials(_userId, _appPassword);
    _account = AccountManager::createAccount();
    // The handler shares _refusedCertificate with this job. What it notes there while a connection
    // is refused is read in fetchUserName() when the check finishes.
    _account->setSslErrorHandler(new CertificateRefusal(_refusedCertificate));
    _account->setCredentials(credentials);
    _account->setCredentialSetting(QStringLiteral("user"), _userId);
    _account->setUrl(_serverUrl);

    fetchUserName();
}

// Returns an empty string on success, otherwise the message to report. On success _localDirPath is
// absolute and _createdFolder names what a later failure has to remove.
QString AccountSetupFromCommandLineJob::prepareLocalFolder()
{
    // Stored back in the field because removeCreatedFolder() and setupLocalSyncFolder() work on
    // the same path later, and the walk up to _createdFolder compares paths as text.
    _localDirPath = absoluteLocalPath(_localDirPath);
    const QString shown = QDir::toNativeSeparators(_localDirPath);
    const QDir dir(_localDirPath);
    // A folder that exists but is empty is accepted. It counts as the user's own: _createdFolder
    // then stays empty.
    if (dir.exists() && !dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty()) {
        return QStringLiteral("Local folder %1 already exists and is non-empty!").arg(shown);
    }
    // No sync folder inside or around another one.
    if (const QString invalid = folders().checkPathValidityForNewFolder(_localDirPath); !invalid.isEmpty()) {
        return invalid;
    }

    qCInfo(lcAccountSetupCommandLineJob) << "Creating folder" << _localDirPath;
    // The topmost folder that does not exist yet is the one to take away
    // again when the run fails.
    QString topmostNew;
    // Walks up until something exists. For /home/a/x/y with only /home/a present, topmostNew
    // becomes /home/a/x/y, then /home/a/x, and the walk stops at /home/a.
    for (QString path = _localDirPath; !QFileInfo::exists(path);) {
        topmostNew = path;
        const QString parent = QFileInfo(path).path();
        // A path that is its own parent has nothing above it; without this the loop would not end
        // there.
        if (parent == path) {
            break;
        }
        path = parent;
    }
    if (!dir.exists() && !QDir().mkpath(_localDirPath)) {
        // mkpath() can fail after making some of the upper folders, so the removal starts at the
        // topmost one that was missing before.
        if (!topmostNew.isEmpty()) {
            QDir(topmostNew).removeRecursively();
        }
        return QStringLiteral("Folder creation failed. Could not create local folder %1").arg(shown);
    }
    // Set after mkpath() succeeded. It is empty when the folder was there before, which makes
    // removeCreatedFolder() do nothing.
    _createdFolder = topmostNew;
    FileSystem::setFolderMinimumPermissions(_localDirPath);
    return QString();
}

void AccountSetupFromCommandLineJob::removeCreatedFolder()
{
    if (_createdFolder.isEmpty()) {
        return;
    }
    // What the run itself may have put there (a journal) goes; anything
    // else is the user's and keeps its folders.
    QDir leaf(_localDirPath);
    // Files whose names begin with a dot count as hidden on Unix, so without the Hidden filter the
    // journal would not be listed and would keep the folder from being removed.
    const auto own = leaf.entryList({QStringLiteral(".sync_*.db*"), QStringLiteral("Desktop.ini")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : own) {
        leaf.remove(name);
    }
    qCInfo(lcAccountSetupCommandLineJob) << "Removing the folder this set-up made" << _createdFolder;
    // rmdir() takes empty folders only, so the walk goes from the innermost folder upwards and
    // stops at the first one that still holds something. With x/y made by this run, y goes first
    // and then x, and x being _createdFolder ends it.
    for (QString path = _localDirPath;; path = QFileInfo(path).path()) {
        if (!QDir().rmdir(path) || path == _createdFolder) {
            break;
        }
    }
    _createdFolder.clear();
}

// Adds a remedy to the shared sentence for the two refusals that a command-line user can act on;
// the others keep the sentence as it is.
QString AccountSetupFromCommandLineJob::refusalText(const ServerCheck::Result &result)
{
    const QString text = ServerCheck::sentence(result);
    // The remedy is the command line's own.
    switch (result.refusal) {
    case ServerCheck::Refusal::PasswordRefused:
        return text + QStringLiteral(" Check --userid and --apppassword.");
    case ServerCheck::Refusal::UntrustedCertificate:
        return text
            + QStringLiteral(" To trust it, add the certificate of the authority that issued it to the system's trusted certificates "
                             "(as root: copy it as a .crt file into /usr/local/share/ca-certificates/ and run update-ca-certificates), "
                             "or set the account up in the program's window, which shows the certificate and asks.");
    default:
        return text;
    }
}

void AccountSetupFromCommandLineJob::fetchUserName()
{
    // The server check every set-up shares: status.php, the capabilities and
    // the user information (the first request with the app password).
    auto *check = new ServerCheck(_account, ServerCheck::AllSteps, this);
    connect(check, &ServerCheck::finished, this, [this, check](ServerCheck::Result result) {
        // The check is still sending its signal at this point, so it is deleted later and not
        // here.
        check->deleteLater();
        // Refused without a dialog: the certificate is named as it was refused.
        if (!_refusedCertificate->certificate.isNull()
            && (result.refusal == ServerCheck::Refusal::SecureConnectionFailed || result.refusal == ServerCheck::Refusal::UntrustedCertificate)) {
            // A handshake that failed over a noted certificate may arrive as the more general
            // refusal. Naming it as untrusted makes refusalText() add how to trust it, and the
            // reason and fingerprint come from the certificate that was noted.
            result.refusal = ServerCheck::Refusal::UntrustedCertificate;
            result.detail = _refusedCertificate->reason;
            result.fingerprint = CertificateRefusal::fingerprint(_refusedCertificate->certificate);
        }
        if (!result.ok()) {
            printAccountSetupFromCommandLineStatusAndExit(
                QStringLiteral("Account %1 setup from command line failed with error: %2").arg(_account->displayName(), refusalText(result)), true);
            return;
        }
        _account->setDavUser(result.userId);
        _account->setDavDisplayName(result.userDisplayName);
        checkLastModifiedWithPropfind();
    });
    check->start();
}

// Lists the root of the user's files with the account's credentials. It can run more than once:
// after an accepted redirect the failure handler changes the account's URL and calls it again.
void AccountSetupFromCommandLineJob::checkLastModifiedWithPropfind()
{
    auto *job = new PropfindJob(_account, QStringLiteral("/"), this);
    job->setIgnoreCredentialFailure(true);
    // Redirects have to come back as a result here, because the failure handler reads their target
    // to correct the account's URL.
    job->setFollowRedirects(false);
    job->setProperties(ServerCheck::rootListingProperties());
    connect(job, &PropfindJob::result, this, [this](const QVariantMap &values) {
        // A plain WebDAV server answers too, but could never be synced.
        if (const ServerCheck::Result refused = ServerCheck::fromRootListing(values, _account->url()); !refused.ok()) {
            printAccountSetupFromCommandLineStatusAndExit(
                QStringLiteral("Account %1 setup from command line failed with error: %2").arg(_account->displayName(), refusalText(refused)), true);
            return;
        }
        accountSetupFromCommandLinePropfindHandleSuccess();
    });
    connect(job, &PropfindJob::finishedWithError, this, &AccountSetupFromCommandLineJob::accountSetupFromCommandLinePropfindHandleFailure);
    job->start();
}

// Adds the account and has it saved; the run goes on in the lambda once the credentials report
// that they were persisted. The sync folder is set up after that, so no folder is stored for an
// account whose app password could not be kept.
void AccountSetupFromCommandLineJob::accountSetupFromCommandLinePropfindHandleSuccess()
{
    // Settings this set-up starts are this version's: the next start sees
    // no version change in them (and keeps no backup of them).
    if (ConfigFile cfg; cfg.clientVersionString().isEmpty()) {
        cfg.setClientVersionString(Theme::instance()->version());
    }
    AccountState *accountState = AccountManager::instance()->addAccount(_account);
    auto *credentials = qobject_cast<WebFlowCredentials *>(_account->credentials());
    // Connected before save() below, so a signal sent during that call is not missed.
    connect(credentials, &AbstractCredentials::credentialsPersisted, this, [this, accountState, credentials] {
        // Without the app password in the keychain the account could never log in.
        if (!credentials->persistError().isEmpty()) {
            // Removed here only: the app password stays valid on the server,
            // so the user can run the set-up again with it.
            AccountManager::instance()->removeAccountState(accountState);
            credentials->forgetSensitiveData();
            printAccountSetupFromCommandLineStatusAndExit(
                QStringLiteral("Account %1 setup from command line failed, the app password could not be stored: %2")
                    .arg(_account->displayName(), credentials->persistError()),
                true);
            return;
        }
        if (_localDirPath.isEmpty()) {
            qCInfo(lcAccountSetupCommandLineJob) << "Set up a new account without a folder.";
            printAccountSetupFromCommandLineStatusAndExit(QStringLiteral("Account %1 setup from command line success.").arg(_account->displayName()), false);
            return;
        }
        // Passes on the state that addAccount() returned, which is needed to take the account out
        // again if the folder cannot be added.
        setupLocalSyncFolder(accountState);
    });
    AccountManager::instance()->save(true);
}

// Sorts a failed listing: a redirect to the same server's WebDAV path is followed by trying again,
// a 404 goes on as success, and the rest ends the run with the most exact message available.
void AccountSetupFromCommandLineJob::accountSetupFromCommandLinePropfindHandleFailure()
{
    // sender() is set only while a signal is being delivered, so a direct call of this slot gets
    // null and ends in the report below.
    auto *job = qobject_cast<PropfindJob *>(sender());
    if (!job) {
        printAccountSetupFromCommandLineStatusAndExit(
            QStringLiteral("Cannot check for authed redirects. This slot should be invoked from PropfindJob!"), true);
        return;
    }
    QNetworkReply *reply = job->reply();
    const QUrl redirect = reply ? reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl() : QUrl();

    QString errorMessage;
    if (!redirect.isEmpty()) {
        // The redirect target may be relative, so it is resolved against the address that was
        // asked.
        const QUrl target = reply->url().resolved(redirect);
        qCInfo(lcAccountSetupCommandLineJob) << "Authed request was redirected to" << target.toString();
        // The WebDAV path begins with its own "/": the seam needs no second one.
        const QString expectedSuffix = _account->davPath();
        QString path = target.path();
        // The credentials go along: only to the same server, never from https to http.
        if (path.endsWith(expectedSuffix) && _account->isOwnOrigin(target)) {
            // What is left in front of the WebDAV path is the path of the server's address: if
            // davPath() is /dav and the target's path is /cloud/dav, the account's path becomes
            // /cloud.
            path.chop(expectedSuffix.size());
            QUrl newUrl = target;
            newUrl.setPath(path);
            qCInfo(lcAccountSetupCommandLineJob) << "Setting account url to" << newUrl.toString();
            _account->setUrl(newUrl);
            checkLastModifiedWithPropfind();
            return;
        }
        errorMessage = tr("The authenticated request to the server was redirected to \"%1\". The URL is bad, the server is misconfigured.")
                           .arg(Utility::escape(target.toString()));
    } else if (reply && reply->error() == QNetworkReply::ContentNotFoundError) {
        // A 404 is still an answer to the authenticated request, so the run continues as after a
        // listing, without the look at the listing's values.
        accountSetupFromCommandLinePropfindHandleSuccess();
        return;
    } else if (reply && reply->error() != QNetworkReply::NoError) {
        ServerCheck::Result refused = ServerCheck::fromFailedReply(job, reply, _account->url());
        // The refusal is built from the reply, and the user it concerns is filled in here for the
        // sentence made from it.
        refused.user = _userId;
        // Other means that no particular cause was recognised; the general messages below then
        // take over.
        if (refused.refusal != ServerCheck::Refusal::Other) {
            printAccountSetupFromCommandLineStatusAndExit(
                QStringLiteral("Account %1 setup from command line failed with error: %2").arg(_account->displayName(), refusalText(refused)), true);
            return;
        }
        if (_account->credentials()->stillValid(reply)) {
            errorMessage = job->errorStringParsingBody();
        } else {
            errorMessage = tr("Access forbidden by server. To verify that you have proper access, "
                              "<a href=\"%1\">click here</a> to access the service with your browser.")
                               .arg(Utility::escape(_account->url().toString()));
        }
    } else {
        // Reached when there is no reply at all, or one that carries neither an error nor a
        // redirect.
        errorMessage = tr("There was an invalid response to an authenticated WebDAV request");
    }
    printAccountSetupFromCommandLineStatusAndExit(
        QStringLiteral("Account %1 setup from command line failed with error: %2.").arg(_account->displayName(), errorMessage), true);
}

// The last step: stores the folder for the account just saved. If that fails, the account is
// deleted too, so a failed run leaves no account without the folder that was asked for.
void AccountSetupFromCommandLineJob::setupLocalSyncFolder(AccountState *accountState)
{
    NewSyncFolder folder;
    folder.localPath = QDir::fromNativeSeparators(_localDirPath);
    QString target = _remoteDirPath.isEmpty() ? QStringLiteral("/") : _remoteDirPath;
    // Brings the target into one form, with a leading slash and no closing one. "Docs/" becomes
    // "Docs" and then "/Docs"; "/" becomes empty and then "/" again, so the root keeps its slash.
    if (target.endsWith(QLatin1Char('/'))) {
        target.chop(1);
    }
    if (!target.startsWith(QLatin1Char('/'))) {
        target.prepend(QLatin1Char('/'));
    }
    folder.targetPath = target;
    folder.virtualFilesMode = _isVfsEnabled ? bestAvailableVfsMode() : Vfs::Off;

    if (folders().addFolder(accountState, folder)) {
        // Only a folder that stays gets its favourite link.
        Utility::setupFavLink(_localDirPath);
        qCInfo(lcAccountSetupCommandLineJob).noquote() << QStringLiteral("Folder %1 setup from command line success.").arg(_localDirPath);
        printAccountSetupFromCommandLineStatusAndExit(QStringLiteral("Account %1 setup from command line success.").arg(_account->displayName()), false);
        return;
    }
    // Read before deleteAccount(), so the message does not depend on what the deletion leaves of
    // the account.
    const QString name = _account->displayName();
    AccountManager::instance()->deleteAccount(accountState);
    printAccountSetupFromCommandLineStatusAndExit(
        QStringLiteral("Account %1 setup from command line failed, due to folder creation failure.").arg(name), true);
}

// The common end of a run. It settles the created folder, reports to the log, to the terminal or
// the answer and to the signal, and then ends the job and, unless an answer was set, the process.
void AccountSetupFromCommandLineJob::printAccountSetupFromCommandLineStatusAndExit(const QString &status, bool isFailure)
{
    // The first outcome counts. A later one must not remove the folder of a set-up already
    // reported as done, nor answer twice.
    if (_reported) {
        return;
    }
    _reported = true;
    if (isFailure) {
        removeCreatedFolder();
    } else {
        // The folder now belongs to the account, so it is no longer marked for removal.
        _createdFolder.clear();
    }
    if (isFailure) {
        qCWarning(lcAccountSetupCommandLineJob).noquote() << status;
    } else {
        qCInfo(lcAccountSetupCommandLineJob).noquote() << status;
    }
    // Comes before the answer, which is given the told lines with this status as the last one.
    tell(status);
    _appPassword.fill(QLatin1Char('\0'));
    _appPassword.clear();
    const int exitCode = isFailure ? 1 : 0;
    if (_answer) {
        _answer(exitCode, _told.join(QLatin1Char('\n')));
    }
    emit finished(!isFailure, status);

    // Left to the event loop because callers up the stack still use this object. It also matters
    // for the exit code: a run can fail before the application's loop has started, and exit() has
    // no effect until the loop runs.
    QTimer::singleShot(0, this, [this, exitCode] {
        deleteLater();
        if (_endsProcess) {
            QCoreApplication::exit(exitCode);
        }
    });
}

}
