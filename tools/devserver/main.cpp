#include "devserver/devserver.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(DevServer::versionText());
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Development server for the Halvik Zizir client"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.process(app);
    return 0;
}
