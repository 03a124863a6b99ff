// Logs through the logger and then ends as the first argument says: "fatal"
// (three lines, then a fatal message), "segv" (info lines into the file named
// second, then a segmentation fault) or "exit" (the same, then a normal end).
#include "libsync/config/logger.h"

#include <QtCore/QCoreApplication>

#include <csignal>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    auto *logger = FRW::Logger::instance();
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("fatal");
    if (mode == QLatin1String("fatal")) {
        qInfo("first line");
        qInfo("second line");
        qWarning("third line");
        qFatal("fatal line");
        return 0;
    }
    logger->setLogFile(QString::fromLocal8Bit(argv[2]));
    qWarning("a warning");
    qInfo("an info line after the warning");
    qInfo("the last line");
    if (mode == QLatin1String("segv"))
        std::raise(SIGSEGV);
    return 0;
}
