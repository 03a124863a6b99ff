// Logs three lines and then a fatal message through the logger.
#include "libsync/config/logger.h"

#include <QtCore/QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    FRW::Logger::instance();
    qInfo("first line");
    qInfo("second line");
    qWarning("third line");
    qFatal("fatal line");
    return 0;
}
