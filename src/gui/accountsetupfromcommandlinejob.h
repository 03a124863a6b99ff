#pragma once
// One run of the command-line account set-up: prepares the local folder,
// checks the server and the app password (the shared server check, then a
// PROPFIND of the root, which must list file ids and permissions), stores the
// account and its credentials, creates the sync folder and reports exactly
// once, ending the process with 0 or 1.

#include "common/vfs.h"
#include "libsync/account/account.h"
#include "libsync/account/certificaterefusal.h"
#include "libsync/network/servercheck.h"

#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkReply>

#include <functional>
#include <memory>

namespace FRW {

class AccountState;

// A sync folder the set-up asks for.
struct NewSyncFolder
{
    QString localPath; // absolute, with '/' separators
    QString targetPath; // leading '/', no trailing '/'
    Vfs::Mode virtualFilesMode = Vfs::Off;
};

// What the set-up needs of the folder manager. The default keeps to the
// settings file: it refuses a folder inside, around or at another sync
// folder stored there and stores the new folder's definition.
class AccountSetupFolders
{
public:
    virtual ~AccountSetupFolders();
    // Why no new sync folder may be at the absolute path; empty when it may.
    virtual QString checkPathValidityForNewFolder(const QString &path) const;
    // Creates and saves the folder for the account; false when none was made.
    virtual bool addFolder(AccountState *accountState, const NewSyncFolder &folder);
};

class AccountSetupFromCommandLineJob : public QObject
{
    Q_OBJECT

public:
    AccountSetupFromCommandLineJob(QString appPassword, QString userId, QUrl serverUrl, QString localDirPath, bool isVfsEnabled,
        QString remoteDirPath, QObject *parent = nullptr);
    ~AccountSetupFromCommandLineJob() override;

    // The folder manager's part; the settings-file default without one.
    static void setFolders(std::shared_ptr<AccountSetupFolders> folders);

    // False for a set-up handed to a running instance: the report then
    // leaves the event loop running.
    void setEndsProcess(bool endsProcess) { _endsProcess = endsProcess; }

    // A set-up handed over by a later start: the report goes to answer
    // (the exit code the start's own set-up would end with, and what the
    // run told the user) and the event loop goes on.
    using Answer = std::function<void(int exitCode, const QString &told)>;
    void answerTo(Answer answer);

    // Says a line to the user: on the terminal of a start's own set-up, in
    // the answer of one handed over.
    void tell(const QString &line);

    // The local folder made absolute (the working folder resolves a relative one).
    static QString absoluteLocalPath(const QString &path);

    // A refusal of the server check in the command line's words.
    static QString refusalText(const ServerCheck::Result &result);

public slots:
    void handleAccountSetupFromCommandLine();

signals:
    // The one report of the run.
    void finished(bool success, const QString &status);

private slots:
    void checkLastModifiedWithPropfind();
    void accountSetupFromCommandLinePropfindHandleSuccess();
    void accountSetupFromCommandLinePropfindHandleFailure();
    void setupLocalSyncFolder(FRW::AccountState *accountState);
    void printAccountSetupFromCommandLineStatusAndExit(const QString &status, bool isFailure);
    void fetchUserName();

private:
    // Empty when the local folder is ready; else the failure to report.
    QString prepareLocalFolder();
    // A failed run takes away the folder it made: the next run meets the
    // same empty place.
    void removeCreatedFolder();

    QString _appPassword;
    QString _userId;
    QUrl _serverUrl;
    QString _localDirPath;
    bool _isVfsEnabled;
    QString _remoteDirPath;
    AccountPtr _account;
    // Nobody watches a scripted set-up: an untrusted certificate is refused
    // without a dialog and named in the report.
    std::shared_ptr<CertificateRefusal::Refused> _refusedCertificate = std::make_shared<CertificateRefusal::Refused>();
    QString _createdFolder; // the topmost folder this run made; empty: none
    bool _endsProcess = true;
    Answer _answer;
    QStringList _told;
    bool _reported = false;
};

}
