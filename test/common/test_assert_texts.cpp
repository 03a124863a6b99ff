// The texts of SOFT_ASSERT and ENFORCE, and that only ENFORCE ends the process.
#include "common/asserts.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QProcess>
#include <QtTest/QTest>

class TestAssertTexts : public QObject
{
    Q_OBJECT

private slots:
    void softAssertLogsAndContinues()
    {
        TestUtils::MessageCollector log;
        int x = 1;
        SOFT_ASSERT(x == 2);
        SOFT_ASSERT(x == 1);
        const auto messages = log.messages();
        QCOMPARE(messages.size(), 1);
        QVERIFY(messages.first().startsWith(QStringLiteral("ASSERT: \"x == 2\" in file ")));
        QVERIFY(messages.first().contains(QStringLiteral("test_assert_texts.cpp, line ")));
    }

    void enforceEndsTheProcess_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QStringList() << "ENFORCE: \"answer == 1\" in file ";
        QTest::newRow("message") << QStringList {QStringLiteral("message")} << " with message: the answer was 2";
    }
    void enforceEndsTheProcess()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        QProcess p;
        p.start(QCoreApplication::applicationDirPath() + QStringLiteral("/enforce_helper"), args);
        QVERIFY(p.waitForFinished(30000));
        QVERIFY(p.exitStatus() == QProcess::CrashExit || p.exitCode() != 0);
        const auto err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.contains(expected), qPrintable(err));
        QVERIFY2(err.contains(QStringLiteral("enforce_helper.cpp, line ")), qPrintable(err));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestAssertTexts)
#include "test_assert_texts.moc"
