/*
 * Collects the set-up values from the command line one option at a time, judges whether they make
 * a whole set-up, and hands them to a job that does the work. parseCommandlineOption() fills the
 * fields and notes in _given which options came; optionsError() reads that list, so it belongs
 * after the last option. Both public set-up calls meet in startSetup(), which builds the job,
 * passes on the answer if there is one, starts the job and then empties the fields. The object is
 * a singleton made on first use.
 */
#include "gui/accountsetupcommandlinemanager.h"

#include "gui/accountsetupfromcommandlinejob.h"
#include "libsync/network/servercheck.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>

namespace FRW {

Q_LOGGING_CATEGORY(lcAccountSetupCommandLineManager, "brimvale.gui.accountsetupcommandlinemanager", QtInfoMsg)

AccountSetupCommandLineManager *AccountSetupCommandLineManager::_instance = nullptr;

AccountSetupCommandLineManager::AccountSetupCommandLineManager(QObject *parent)
    : QObject(parent)
{
}

AccountSetupCommandLineManager *AccountSetupCommandLineManager::instance()
{
    if (!_instance) {
        // Made without a parent, so it lives until destroy(); parent(), which startSetup() hands
        // to the job, is then null.
        _instance = new AccountSetupCommandLineManager;
    }
    return _instance;
}

void AccountSetupCommandLineManager::destroy()
{
    if (_instance) {
        // Before the application exists (the first look at the command
        // line) no event loop would ever delete it.
        if (!QCoreApplication::instance()) {
            delete _instance;
            _instance = nullptr;
            return;
        }
        _instance->deleteLater();
        // Reset at once although the deletion is still pending, so instance() cannot hand out the
        // object that is about to go.
        _instance = nullptr;
    }
}

// The iterator moves on only when a value is taken; an unknown option or one without a value
// leaves it where it was.
bool AccountSetupCommandLineManager::parseCommandlineOption(const QString &option, QStringListIterator &it, QString &errorMessage)
{
    struct Option
    {
        const char *name;
        const char *missing;
    };
    static constexpr Option options[] = {
        {"--apppassword", "apppassword not specified"},
        {"--localdirpath", "basedir not specified"},
        {"--remotedirpath", "remotedir not specified"},
        {"--serverurl", "serverurl not specified"},
        {"--userid", "userid not specified"},
        {"--isvfsenabled", "isvfsenabled not specified"},
    };
    const auto found = std::find_if(std::begin(options), std::end(options),
        [&option](const Option &o) { return option == QLatin1String(o.name); });
    if (found == std::end(options)) {
        return false;
    }
    // peekNext() looks without moving, so in "--userid --serverurl x" the second option is not
    // swallowed as the user id.
    if (!it.hasNext() || it.peekNext().startsWith(QLatin1String("--"))) {
        errorMessage = QLatin1String(found->missing);
        return false;
    }
    const QString value = it.next();
    // A repeated option is listed once, but its later value replaces the earlier one: "--userid a
    // --userid b" leaves b.
    if (!_given.contains(option)) {
        _given.append(option);
    }
    if (option == QLatin1String("--apppassword")) {
        _appPassword = value;
    } else if (option == QLatin1String("--localdirpath")) {
        _localDirPath = value;
    } else if (option == QLatin1String("--remotedirpath")) {
        _remoteDirPath = value;
    } else if (option == QLatin1String("--serverurl")) {
        // The typed text is kept beside the parsed URL because optionsError() judges the text,
        // while isCommandLineParsed() and startSetup() use the URL.
        _serverUrlText = value;
        _serverUrl = QUrl(value, QUrl::TolerantMode);
    } else if (option == QLatin1String("--userid")) {
        _userId = value;
    } else {
        // The table lookup lets just the six names through, so this branch is --isvfsenabled.
        // toInt() gives 0 for text that is no number, so "yes" reads as off here and is reported
        // by optionsError() from the kept text.
        _isVfsEnabledText = value;
        _isVfsEnabled = value.toInt() != 0;
    }
    return true;
}

bool AccountSetupCommandLineManager::isCommandLineParsed() const
{
    // A default or cleared QUrl is not valid, so a missing --serverurl gives false here too.
    return !_userId.isEmpty() && _serverUrl.isValid();
}

QString AccountSetupCommandLineManager::withoutUserInfo(const QString &text)
{
    // scheme "://" user-info "@" host: the user info ends at the last "@"
    // before the path.
    static const QRegularExpression userInfo(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*://)([^/?#]*@)"));
    QString shown = text;
    // With "anna:p@w@host/a@b" after the scheme, the greedy match takes "anna:p@w@" and stops
    // before the first slash, which leaves "host/a@b". Text without a scheme comes back unchanged.
    return shown.replace(userInfo, QStringLiteral("\\1"));
}

QString AccountSetupCommandLineManager::serverAddressError(const QString &text)
{
    // The one rule the sync driver keeps too.
    ServerCheck::Result refused;
    ServerCheck::serverAddress(text, &refused);
    return refused.ok() ? QString() : refused.detail;
}

QString AccountSetupCommandLineManager::optionsError() const
{
    if (!_isVfsEnabledText.isNull()) {
        bool isNumber = false;
        _isVfsEnabledText.toInt(&isNumber);
        if (!isNumber) {
            return QStringLiteral("--isvfsenabled takes 1 (yes) or 0 (no), not '%1'").arg(_isVfsEnabledText);
        }
    }
    // The virtual-file switch alone is a setting for the account wizard;
    // every other set-up option needs the server and the user.
    QStringList setupOptions = _given;
    setupOptions.removeAll(QStringLiteral("--isvfsenabled"));
    if (setupOptions.isEmpty()) {
        return QString();
    }
    // _given tells an option that did not come from one that came empty. With just --localdirpath
    // both names are listed, followed by "are missing"; with --serverurl alone the text ends in
    // "--userid is missing".
    QStringList missing;
    for (const char *needed : {"--serverurl", "--userid"}) {
        if (!_given.contains(QLatin1String(needed))) {
            missing.append(QLatin1String(needed));
        }
    }
    if (!missing.isEmpty()) {
        return QStringLiteral("Setting up an account from the command line needs --serverurl and --userid; %1 %2 missing")
            .arg(missing.join(QStringLiteral(" and ")), missing.size() == 1 ? QStringLiteral("is") : QStringLiteral("are"));
    }
    // The option itself was given, or the list above would have named it, so what is left is an
    // empty value.
    if (_userId.isEmpty()) {
        return QStringLiteral("--userid is empty: give the user name as on the server");
    }
    return serverAddressError(_serverUrlText);
}

void AccountSetupCommandLineManager::setupAccountFromCommandLine()
{
    startSetup({});
}

void AccountSetupCommandLineManager::setupAccountFromCommandLine(AccountSetupFromCommandLineJob::Answer answer)
{
    startSetup(std::move(answer));
}

void AccountSetupCommandLineManager::startSetup(AccountSetupFromCommandLineJob::Answer answer)
{
    if (isCommandLineParsed()) {
        qCInfo(lcAccountSetupCommandLineManager).noquote()
            << QStringLiteral("Command line has been parsed and account setup parameters have been found. Attempting setup a new account %1...")
                   .arg(_userId);
        // A password in the address would be kept in the settings and sent
        // beside the app password: the user info goes, and the user hears so.
        QUrl serverUrl = _serverUrl;
        // Noted before the user info is taken off the local copy, since the notice below depends
        // on it.
        const bool hadUserInfo = !serverUrl.userInfo().isEmpty();
        serverUrl.setUserInfo(QString());
        // The owner is parent(), not this object, so destroy() does not take a running job with
        // it.
        _job = new AccountSetupFromCommandLineJob(_appPassword, _userId, serverUrl, _localDirPath, _isVfsEnabled, _remoteDirPath, parent());
        if (answer) {
            // Has to come before tell() and the start: the answer switches off the printing to
            // stderr, and a set-up that fails its first checks reports before the start call
            // returns.
            _job->answerTo(std::move(answer));
        }
        if (hadUserInfo) {
            const QString notice = QStringLiteral("The user name and password in the server address are not used: the account is %1 "
                                                  "with the app password of --apppassword, at %2")
                                       .arg(_userId, serverUrl.toString());
            qCInfo(lcAccountSetupCommandLineManager).noquote() << notice;
            // Told before the start, so that it stands ahead of the outcome in what the answer
            // receives.
            _job->tell(notice);
        }
        _job->handleAccountSetupFromCommandLine();
    } else {
        qCInfo(lcAccountSetupCommandLineManager).noquote()
            << QStringLiteral("No account setup parameters have been found, or they are invalid. Proceed with normal startup...");
    }
    // Runs whether or not a job was started, so the values of one set-up cannot mix with those of
    // the next. The job holds its own values and is not touched.
    clear();
}

void AccountSetupCommandLineManager::clear()
{
    _appPassword.fill(QLatin1Char('\0'));
    _appPassword.clear();
    _userId.clear();
    _serverUrl.clear();
    _serverUrlText.clear();
    // A null string again, which optionsError() reads as the switch not being given.
    _isVfsEnabledText = QString();
    _given.clear();
    _remoteDirPath.clear();
    _localDirPath.clear();
    _isVfsEnabled = false;
}

}
