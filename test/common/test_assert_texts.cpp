// The texts of SOFT_ASSERT and ENFORCE (with and without a message), and that only ENFORCE ends the process.
#include "common/asserts.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QProcess>
#include <QtTest/QTest>

// Soft assertions run inside the test process, where a collector captures what they log. ENFORCE
// runs in the separate enforce_helper process, because breaking it here would end the test run
// itself; its text is then read from that process's standard error. The helper must sit in the
// same directory as the test executable.
class TestAssertTexts : public QObject
{
    Q_OBJECT

private slots:
    void softAssertLogsAndContinues()
    {
        TestUtils::MessageCollector log;
        int x = 1;
        SOFT_ASSERT(x == 2);
        // This condition holds and must log nothing, so the single message counted below belongs
        // to the broken one above.
        SOFT_ASSERT(x == 1);
        const auto messages = log.messages();
        QCOMPARE(messages.size(), 1);
        QVERIFY(messages.first().startsWith(QStringLiteral("ASSERT: \"x == 2\" in file ")));
        QVERIFY(messages.first().contains(QStringLiteral("test_assert_texts.cpp, line ")));
    }

    void softAssertWithAMessageSaysIt()
    {
        TestUtils::MessageCollector log;
        const QString path = QStringLiteral("a/b");
        SOFT_ASSERT(path.isEmpty(), QStringLiteral("path %1 was given").arg(path));
        // A plain literal is passed here and a QString above, so both forms of message must
        // compile.
        SOFT_ASSERT(!path.isEmpty(), "never shown");
        const auto messages = log.messages();
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages.first().startsWith(QStringLiteral("ASSERT: \"path.isEmpty()\" in file ")), qPrintable(messages.first()));
        QVERIFY2(messages.first().endsWith(QStringLiteral(" with message: path a/b was given")), qPrintable(messages.first()));
    }

    void enforceEndsTheProcess_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QStringList() << "ENFORCE: \"answer == 1\" in file ";
        // One argument makes argc 2, not above 99, so the helper's answer is 2.
        QTest::newRow("message") << QStringList {QStringLiteral("message")} << " with message: the answer was 2";
    }
    void enforceEndsTheProcess()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        QProcess p;
        p.start(QCoreApplication::applicationDirPath() + QStringLiteral("/enforce_helper"), args);
        QVERIFY(p.waitForFinished(30000));
        // Either a crash or a nonzero code counts; had ENFORCE returned, the helper would exit
        // normally with 0.
        QVERIFY(p.exitStatus() == QProcess::CrashExit || p.exitCode() != 0);
        const auto err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.contains(expected), qPrintable(err));
        QVERIFY2(err.contains(QStringLiteral("enforce_helper.cpp, line ")), qPrintable(err));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestAssertTexts)
#include "test_assert_texts.moc"
