#pragma once
// Blocking access to the system keychain for tests (the test session's
// gnome-keyring): what the code under test stored, and entries a test sets up.
// Header only: tests that include it link qt6keychain.

#include <QtCore/QByteArray>
#include <QtCore/QEventLoop>
#include <QtCore/QString>

#include <qt6keychain/keychain.h>

namespace TestUtils::Keychain {

// The program's service name, as Theme::appName gives it.
inline const QString defaultService = QStringLiteral("HalvikVudav");

template <typename JobType>
QKeychain::Error run(JobType &job)
{
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    return job.error();
}

inline QKeychain::Error read(const QString &key, QByteArray *data = nullptr, const QString &service = defaultService)
{
    QKeychain::ReadPasswordJob job(service);
    job.setKey(key);
    const QKeychain::Error error = run(job);
    if (data) {
        *data = job.binaryData();
    }
    return error;
}

inline QKeychain::Error write(const QString &key, const QByteArray &data, const QString &service = defaultService)
{
    QKeychain::WritePasswordJob job(service);
    job.setKey(key);
    job.setBinaryData(data);
    return run(job);
}

inline QKeychain::Error remove(const QString &key, const QString &service = defaultService)
{
    QKeychain::DeletePasswordJob job(service);
    job.setKey(key);
    return run(job);
}

}
