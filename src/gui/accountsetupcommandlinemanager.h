#pragma once
// Account set-up from command-line options for scripted deployment: holds
// the six options the start-up hands over and starts the set-up once the
// server URL and the user id are known.

#include "gui/accountsetupfromcommandlinejob.h"

#include <QtCore/QListIterator>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QUrl>

namespace FRW {


class AccountSetupCommandLineManager : public QObject
{
    Q_OBJECT

public:
    // How a run ends: the set-up of a start ends the process with its exit
    // code; one handed to a running instance leaves the instance running.
    enum class Ending {
        ExitProcess,
        KeepRunning,
    };

    static AccountSetupCommandLineManager *instance();
    // Schedules the deletion; the next instance() starts with no values.
    static void destroy();

    // Takes the value of one of the six options from the argument after it.
    // False with errorMessage untouched for any other option; false with
    // errorMessage set when the option has no value (the next argument is
    // missing or begins with "--").
    bool parseCommandlineOption(const QString &option, QStringListIterator &it, QString &errorMessage);

    // The user id and a valid server URL were given.
    bool isCommandLineParsed() const;
    bool isVfsEnabled() const { return _isVfsEnabled; }

    // The job started by the last setupAccountFromCommandLine(), if it still runs.
    AccountSetupFromCommandLineJob *job() const { return _job; }

public slots:
    void setupAccountFromCommandLine(FRW::AccountSetupCommandLineManager::Ending ending = Ending::ExitProcess);

private:
    explicit AccountSetupCommandLineManager(QObject *parent = nullptr);
    void clear();

    QString _appPassword;
    QString _userId;
    QUrl _serverUrl;
    QString _remoteDirPath;
    QString _localDirPath;
    bool _isVfsEnabled = false;
    QPointer<AccountSetupFromCommandLineJob> _job;

    static AccountSetupCommandLineManager *_instance;
};

}
