#pragma once
// The test classes of a folder share one program: each registers itself under
// its file's name, and the program's first argument picks the one to run.

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>
#include <QtTest/QTest>
#ifdef QT_GUI_LIB
#include <QtGui/QGuiApplication>
#endif
#ifdef QT_WIDGETS_LIB
#include <QtWidgets/QApplication>
#endif

namespace TestUtils {

// What runs one test: its application, its class, QTest (or a main of its own).
using TestMain = int (*)(int argc, char **argv);

// Registers the test of a source file (__FILE__) under the file's base name
// ("test_sync_runs"), at start-up.
struct TestRegistration
{
    TestRegistration(const char *sourceFile, TestMain main);
};

// Marks the test of a source file as one whose caller's logging rules are
// dropped before its application starts.
struct CallersLoggingRulesIgnored
{
    explicit CallersLoggingRulesIgnored(const char *sourceFile);
};

// The name of the test this process runs (the program's first argument).
QString testName();

// The arguments that start this test again in a child process (the same
// program, QCoreApplication::applicationFilePath()): its name first, then the
// given ones.
QStringList ownArguments(const QStringList &arguments = {});

}

#define HALVIK_TEST_CONCAT_(a, b) a##b
#define HALVIK_TEST_CONCAT(a, b) HALVIK_TEST_CONCAT_(a, b)

// The body of QTest's QTEST_MAIN, with the application class a test had as a
// program of its own (Qt's QTEST_MAIN picks it from the modules linked, which
// are now the whole folder's).
#define HALVIK_TEST_MAIN_WITH_APPLICATION(TestObject, Application)                                                                         \
    static int HALVIK_TEST_CONCAT(runTest, TestObject)(int argc, char **argv)                                                              \
    {                                                                                                                                      \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                                                                 \
        Application app(argc, argv);                                                                                                       \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                                           \
        TestObject tc;                                                                                                                     \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                                         \
        return QTest::qExec(&tc, argc, argv);                                                                                              \
    }                                                                                                                                      \
    static const TestUtils::TestRegistration HALVIK_TEST_CONCAT(testRegistration, TestObject)(__FILE__,                                    \
        HALVIK_TEST_CONCAT(runTest, TestObject));

// QTEST_MAIN in a program with Qt Widgets: a QApplication.
#define HALVIK_TEST_MAIN(TestObject) HALVIK_TEST_MAIN_WITH_APPLICATION(TestObject, QApplication)
// QTEST_MAIN in a program with Qt Gui but no widgets: a QGuiApplication.
#define HALVIK_TEST_GUI_MAIN(TestObject) HALVIK_TEST_MAIN_WITH_APPLICATION(TestObject, QGuiApplication)
// QTEST_GUILESS_MAIN: a QCoreApplication.
#define HALVIK_TEST_GUILESS_MAIN(TestObject) HALVIK_TEST_MAIN_WITH_APPLICATION(TestObject, QCoreApplication)

// A test with a main function of its own (int f(int argc, char **argv)),
// which builds its application and runs QTest itself.
#define HALVIK_TEST_OWN_MAIN(function)                                                                                                     \
    static const TestUtils::TestRegistration HALVIK_TEST_CONCAT(testRegistration, __COUNTER__)(__FILE__, function);

// For tests of what is logged: the caller's QT_LOGGING_RULES and
// QT_LOGGING_CONF would override every rule the test sets, so they are
// dropped before the application starts. Use once, at file scope.
#define HALVIK_TEST_IGNORES_CALLERS_LOGGING_RULES                                                                                          \
    static const TestUtils::CallersLoggingRulesIgnored HALVIK_TEST_CONCAT(callersLoggingRulesIgnored, __COUNTER__)(__FILE__);
