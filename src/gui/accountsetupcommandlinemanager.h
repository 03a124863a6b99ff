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

    // Once every option is parsed: why the set-up options given cannot make
    // a set-up (a half set-up, an address no server can have, a switch that
    // is no number); empty when they can, or when none was given. A start
    // with such options would otherwise carry on as a plain start and wait
    // for a user who expects an answer on the terminal.
    QString optionsError() const;

    // Why the text cannot be a server's address; empty when it can. The
    // error never repeats a password the text may hold.
    static QString serverAddressError(const QString &text);
    // The text without a user name or password before its host.
    static QString withoutUserInfo(const QString &text);

    // The job started by the last setupAccountFromCommandLine(), if it still runs.
    AccountSetupFromCommandLineJob *job() const { return _job; }

    // A set-up handed to this running instance by a later start: the
    // instance goes on running, and the outcome goes to answer.
    void setupAccountFromCommandLine(AccountSetupFromCommandLineJob::Answer answer);

public slots:
    // A start's own set-up: its report ends the process.
    void setupAccountFromCommandLine();

private:
    explicit AccountSetupCommandLineManager(QObject *parent = nullptr);
    void startSetup(AccountSetupFromCommandLineJob::Answer answer);
    void clear();

    QString _appPassword;
    QString _userId;
    QUrl _serverUrl;
    QString _remoteDirPath;
    QString _localDirPath;
    bool _isVfsEnabled = false;
    QString _serverUrlText;
    QString _isVfsEnabledText; // null: not given
    QStringList _given; // the set-up options given, in order
    QPointer<AccountSetupFromCommandLineJob> _job;

    static AccountSetupCommandLineManager *_instance;
};

}
