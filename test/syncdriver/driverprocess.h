#pragma once
// One run of the sync driver as a user starts it: its exit code and what it
// printed. The test's server answers on the test's event loop meanwhile.

#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QTest>

namespace DriverTest {

struct DriverRun
{
    int exitCode = -1; // -1: it crashed, hung or never started
    QByteArray out;
    QByteArray err;
    QByteArray all() const { return out + err; }
};

// The driver built beside the tests.
inline QString driverPath()
{
    return qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin/halvik-syncdriver");
}

// Waits for its end (a minute at most) while the event loop runs.
inline DriverRun runDriver(const QStringList &args, const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(driverPath(), args);
    DriverRun run;
    if (!process.waitForStarted()) {
        return run;
    }
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 60000)) {
        process.kill();
        process.waitForFinished();
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

}
