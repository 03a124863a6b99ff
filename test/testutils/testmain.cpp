// The main function of every test program: runs the test named by the first
// argument with the rest of the arguments, as its own program once did.

#include "testutils/testmain.h"

#include <QtCore/QFileInfo>
#include <QtCore/QMap>

#include <cstdio>
#include <vector>

namespace {

struct RegisteredTest
{
    TestUtils::TestMain main = nullptr;
    bool ignoresCallersLoggingRules = false;
};

// Filled by the test files' static registrations, before main runs.
QMap<QString, RegisteredTest> &registeredTests()
{
    static QMap<QString, RegisteredTest> tests;
    return tests;
}

QString nameOfSourceFile(const char *sourceFile)
{
    return QFileInfo(QString::fromLocal8Bit(sourceFile)).completeBaseName();
}

QString &currentTestName()
{
    static QString name;
    return name;
}

}

namespace TestUtils {

TestRegistration::TestRegistration(const char *sourceFile, TestMain main)
{
    registeredTests()[nameOfSourceFile(sourceFile)].main = main;
}

CallersLoggingRulesIgnored::CallersLoggingRulesIgnored(const char *sourceFile)
{
    registeredTests()[nameOfSourceFile(sourceFile)].ignoresCallersLoggingRules = true;
}

QString testName()
{
    return currentTestName();
}

QStringList ownArguments(const QStringList &arguments)
{
    return QStringList{currentTestName()} + arguments;
}

}

int main(int argc, char **argv)
{
    const QString name = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const auto test = registeredTests().constFind(name);
    if (test == registeredTests().constEnd() || !test->main) {
        std::fprintf(stderr, "Usage: %s <test> [QTest arguments]\nThe tests of this program:\n", argv[0]);
        for (auto it = registeredTests().constBegin(); it != registeredTests().constEnd(); ++it) {
            std::fprintf(stderr, "  %s\n", qPrintable(it.key()));
        }
        return 2;
    }
    currentTestName() = name;
    if (test->ignoresCallersLoggingRules) {
        qunsetenv("QT_LOGGING_RULES");
        qunsetenv("QT_LOGGING_CONF");
    }
    // Named as its own program was: settings and data folders, the X window
    // class and QTest's output stay the test's own.
    QCoreApplication::setApplicationName(name);
    std::vector<char *> arguments{argv[0]};
    arguments.insert(arguments.end(), argv + 2, argv + argc);
    arguments.push_back(nullptr);
    return test->main(argc - 1, arguments.data());
}
