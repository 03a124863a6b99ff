/*
 * Loads test data from below the source tree named by HALVIK_SOURCE_DIR. Certificates and vectors
 * both go through read(), so an unopenable file ends the test program through qFatal instead of
 * yielding empty data.
 */
#pragma once
// Fixed keys, certificates and vectors of the end-to-end encryption tests (made by
// e2e/make_fixtures.py with an independent implementation).

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtNetwork/QSslCertificate>

namespace E2eFixtures {

inline QString path(const QString &name)
{
    return qEnvironmentVariable("HALVIK_SOURCE_DIR") + QStringLiteral("/test/libsync/e2e/") + name;
}

inline QByteArray read(const QString &name)
{
    QFile file(path(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}

inline QSslCertificate certificate(const QString &name)
{
    return QSslCertificate(read(name + QStringLiteral(".crt")), QSsl::Pem);
}

inline QByteArray vector(const QString &name)
{
    // Parsed once, on the first call, then kept for the process. The first '=' splits a line, so
    // "a=b=c" stores "b=c" under "a". Lines without '=' or starting with it are dropped, and a
    // repeated name keeps its last value.
    static const QHash<QString, QByteArray> vectors = [] {
        QHash<QString, QByteArray> result;
        const auto lines = read(QStringLiteral("vectors.txt")).split('\n');
        for (const auto &line : lines) {
            const auto separator = line.indexOf('=');
            if (separator > 0)
                result.insert(QString::fromLatin1(line.left(separator)), line.mid(separator + 1));
        }
        return result;
    }();
    if (!vectors.contains(name))
        qFatal("missing vector %s", qPrintable(name));
    return vectors.value(name);
}

inline QByteArray hexVector(const QString &name)
{
    return QByteArray::fromHex(vector(name));
}

}
