#include "common/version.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("halvik-drive"));
    QCoreApplication::setApplicationVersion(QStringLiteral(HALVIK_VERSION_STRING));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Halvik Zizir desktop sync client"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.process(app);
    QTextStream(stdout) << "Halvik Zizir " << HALVIK_VERSION_STRING << Qt::endl;
    return 0;
}
