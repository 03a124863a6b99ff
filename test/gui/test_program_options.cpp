// The program's command line as a user meets it: every wrong use names the
// fault, points to --help and ends with 1 before anything else happens.

#include "programprocess.h"

#include <QtTest/QTest>

class TestProgramOptions : public QObject
{
    Q_OBJECT

private slots:
    void wrongOptionsEndWithTheirError_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");

        const QString fileNotDir = QStringLiteral("@file/sub");
        QTest::newRow("logfile without value") << QStringList{"--logfile"} << "Log file not specified";
        QTest::newRow("logfile before an option") << QStringList{"--logfile", "--logdebug"} << "Log file not specified";
        QTest::newRow("logdir without value") << QStringList{"--logdir"} << "Log dir not specified";
        QTest::newRow("logexpire without value") << QStringList{"--logexpire"} << "Log expiration not specified";
        QTest::newRow("confdir without value") << QStringList{"--confdir"} << "Path for confdir not specified";
        QTest::newRow("confdir below a file") << QStringList{"--confdir", fileNotDir} << "Invalid path passed to --confdir";
        QTest::newRow("override url without scheme") << QStringList{"--overrideserverurl", "example.com"}
                                                     << "Invalid URL passed to --overrideserverurl";
        QTest::newRow("override url missing") << QStringList{"--overrideserverurl"} << "Invalid URL passed to --overrideserverurl";
        QTest::newRow("override local dir last") << QStringList{"--overridelocaldir"} << "Invalid URL passed to --overridelocaldir";
        QTest::newRow("invalid link") << QStringList{"bv://[::1"} << "The supplied url 'bv://[::1' is invalid!";
        QTest::newRow("unknown option") << QStringList{"--bogus"} << "Unrecognized option '--bogus'";
        QTest::newRow("unknown before help") << QStringList{"--bogus", "--help"} << "Unrecognized option '--bogus'";
        QTest::newRow("equals form") << QStringList{"--userid=demo"} << "Unrecognized option '--userid=demo'";
        QTest::newRow("userid without value") << QStringList{"--userid", "--serverurl", "http://x"} << "userid not specified";
        QTest::newRow("localdirpath without value") << QStringList{"--localdirpath"} << "basedir not specified";
        QTest::newRow("isvfsenabled without value") << QStringList{"--isvfsenabled"} << "isvfsenabled not specified";
        QTest::newRow("apppassword without value") << QStringList{"--apppassword", "--userid", "demo"} << "apppassword not specified";
    }

    void wrongOptionsEndWithTheirError()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        ProgramTest::World world;
        QFile file(world.path(QStringLiteral("file")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        for (QString &argument : arguments) {
            argument.replace(QLatin1Char('@'), world.dir.path() + QLatin1Char('/'));
        }

        const ProgramTest::Result result = world.run(arguments);
        QCOMPARE(result.exitCode, 1);
        const QStringList lines = result.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(lines.size() >= 2, qPrintable(result.output));
        QCOMPARE(lines.at(lines.size() - 2), error);
        QCOMPARE(lines.last(), QStringLiteral("Try 'halvik-drive --help' for more information"));
    }

    // Values are taken as given, also one with a single dash; an ignored
    // --set-language does not swallow the option after it.
    void valuesAreTakenAsGiven_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("dash value of logfile") << QStringList{"--logfile", "-log.txt", "--quit"};
        QTest::newRow("set-language last") << QStringList{"--quit", "--set-language"};
        QTest::newRow("set-language before an option") << QStringList{"--set-language", "--quit"};
        QTest::newRow("logexpire not a number") << QStringList{"--logexpire", "soon", "--quit"};
    }

    void valuesAreTakenAsGiven()
    {
        QFETCH(QStringList, arguments);
        ProgramTest::World world;
        const ProgramTest::Result result = world.run(QStringList{QStringLiteral("--confdir"), world.confDir()} + arguments);
        QVERIFY2(result.exitCode == 0, qPrintable(result.output));
    }
};

QTEST_GUILESS_MAIN(TestProgramOptions)
#include "test_program_options.moc"
