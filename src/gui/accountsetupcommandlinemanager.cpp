#include "gui/accountsetupcommandlinemanager.h"

#include "gui/accountsetupfromcommandlinejob.h"

#include <QtCore/QLoggingCategory>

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
        _instance = new AccountSetupCommandLineManager;
    }
    return _instance;
}

void AccountSetupCommandLineManager::destroy()
{
    if (_instance) {
        _instance->deleteLater();
        _instance = nullptr;
    }
}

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
    if (!it.hasNext() || it.peekNext().startsWith(QLatin1String("--"))) {
        errorMessage = QLatin1String(found->missing);
        return false;
    }
    const QString value = it.next();
    if (option == QLatin1String("--apppassword")) {
        _appPassword = value;
    } else if (option == QLatin1String("--localdirpath")) {
        _localDirPath = value;
    } else if (option == QLatin1String("--remotedirpath")) {
        _remoteDirPath = value;
    } else if (option == QLatin1String("--serverurl")) {
        _serverUrl = QUrl(value, QUrl::TolerantMode);
    } else if (option == QLatin1String("--userid")) {
        _userId = value;
    } else {
        _isVfsEnabled = value.toInt() != 0;
    }
    return true;
}

bool AccountSetupCommandLineManager::isCommandLineParsed() const
{
    return !_userId.isEmpty() && _serverUrl.isValid();
}

void AccountSetupCommandLineManager::setupAccountFromCommandLine(Ending ending)
{
    if (isCommandLineParsed()) {
        qCInfo(lcAccountSetupCommandLineManager).noquote()
            << QStringLiteral("Command line has been parsed and account setup parameters have been found. Attempting setup a new account %1...")
                   .arg(_userId);
        _job = new AccountSetupFromCommandLineJob(_appPassword, _userId, _serverUrl, _localDirPath, _isVfsEnabled, _remoteDirPath, parent());
        _job->setEndsProcess(ending == Ending::ExitProcess);
        _job->handleAccountSetupFromCommandLine();
    } else {
        qCInfo(lcAccountSetupCommandLineManager).noquote()
            << QStringLiteral("No account setup parameters have been found, or they are invalid. Proceed with normal startup...");
    }
    clear();
}

void AccountSetupCommandLineManager::clear()
{
    _appPassword.fill(QLatin1Char('\0'));
    _appPassword.clear();
    _userId.clear();
    _serverUrl.clear();
    _remoteDirPath.clear();
    _localDirPath.clear();
    _isVfsEnabled = false;
}

}
