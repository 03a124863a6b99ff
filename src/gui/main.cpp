#include "common/version.h"
#include "gui/account/accountmanager.h"
#include "gui/accountsetupcommandlinemanager.h"
#include "libsync/config/logger.h"

#include <QtWidgets/QApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QTextStream>

namespace {

int usageError(const QString &message)
{
    QTextStream err(stderr);
    err << message << Qt::endl;
    err << "Try '" << QFileInfo(QCoreApplication::applicationFilePath()).fileName() << " --help' for more information" << Qt::endl;
    return 1;
}

void printHelp()
{
    QTextStream(stdout) << "Usage: halvik-drive [options]\n"
                           "Halvik Zizir desktop sync client\n\n"
                           "  -h, --help                 show this help\n"
                           "  -v, --version              show the version\n"
                           "  --logfile <file>           write the log to the file\n"
                           "Account set-up without a window:\n"
                           "  --serverurl <url>          the server\n"
                           "  --userid <id>              the user\n"
                           "  --apppassword <password>   an app password of the user\n"
                           "  --localdirpath <folder>    the local sync folder (optional)\n"
                           "  --remotedirpath <folder>   the remote folder (optional, default /)\n"
                           "  --isvfsenabled <0|1>       virtual files (optional)\n";
}

}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("halvik-drive"));
    QCoreApplication::setApplicationVersion(QStringLiteral(HALVIK_VERSION_STRING));

    auto *setup = FRW::AccountSetupCommandLineManager::instance();
    const QStringList arguments = app.arguments().mid(1);
    QStringListIterator it(arguments);
    while (it.hasNext()) {
        const QString option = it.next();
        QString error;
        if (setup->parseCommandlineOption(option, it, error)) {
            continue;
        }
        if (!error.isEmpty()) {
            return usageError(error);
        }
        if (option == QLatin1String("-h") || option == QLatin1String("--help")) {
            printHelp();
            return 0;
        }
        if (option == QLatin1String("-v") || option == QLatin1String("--version")) {
            QTextStream(stdout) << "Halvik Zizir " << HALVIK_VERSION_STRING << Qt::endl;
            return 0;
        }
        if (option == QLatin1String("--logfile") && it.hasNext()) {
            FRW::Logger::instance()->setLogFile(it.next());
            continue;
        }
        return usageError(QStringLiteral("Unrecognized option '%1'").arg(option));
    }

    if (setup->isCommandLineParsed()) {
        // The set-up needs the stored accounts for its duplicate check; it
        // ends the event loop with its exit code when it has reported.
        FRW::AccountManager::instance()->restore(false);
        setup->setupAccountFromCommandLine();
        FRW::AccountSetupCommandLineManager::destroy();
        return app.exec();
    }
    FRW::AccountSetupCommandLineManager::destroy();
    QTextStream(stdout) << "Halvik Zizir " << HALVIK_VERSION_STRING << Qt::endl;
    return 0;
}
