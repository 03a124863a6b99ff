#pragma once
// Shared set-up of the Cloud Files plug-in tests: a registry and a sync root
// of the test's own, and sync items as the engine hands them over.

#include "libsync/vfs/cfapi/cfapiwrapper.h"

#include "libsync/syncitem/syncfileitem.h"
#include "platform/cfapi.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

namespace CfApiTest {

inline const QString providerName = QStringLiteral("Halvik Zizir");

// The registry store lives in a temporary folder while the object lives.
struct PrivateRegistry
{
    QTemporaryDir dir;
    QByteArray previous = qgetenv("HALVIK_REGISTRY_DIR");
    PrivateRegistry() { qputenv("HALVIK_REGISTRY_DIR", QFile::encodeName(dir.path())); }
    ~PrivateRegistry()
    {
        if (previous.isEmpty())
            qunsetenv("HALVIK_REGISTRY_DIR");
        else
            qputenv("HALVIK_REGISTRY_DIR", previous);
    }
};

// A temporary folder registered as a sync root (the "root" folder in it).
struct SyncRoot
{
    PrivateRegistry registry;
    QTemporaryDir dir;
    QString root = dir.path() + QStringLiteral("/root");

    explicit SyncRoot(const QString &alias = QStringLiteral("1"), const QString &account = QStringLiteral("alice@example.org"))
    {
        QDir().mkpath(root);
        const auto registered = FRW::CfApiWrapper::registerSyncRoot(root + QLatin1Char('/'), providerName, QStringLiteral("1.0"), alias,
                                                                    QStringLiteral("{11111111-2222-3333-4444-555555555555}"),
                                                                    QStringLiteral("Halvik Zizir"), account);
        QVERIFY2(registered, qPrintable(registered ? QString() : registered.error()));
    }

    QString path(const QString &relative) const { return root + QLatin1Char('/') + relative; }

    void write(const QString &relative, const QByteArray &data) const
    {
        QFile f(path(relative));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(data), data.size());
    }

    QByteArray read(const QString &relative) const
    {
        QFile f(path(relative));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

inline FRW::SyncFileItem item(const QString &file, ItemType type, qint64 modtime, qint64 size, const QByteArray &fileId)
{
    FRW::SyncFileItem item;
    item._file = file;
    item._type = type;
    item._modtime = modtime;
    item._size = size;
    item._fileId = fileId;
    return item;
}

inline CF_PIN_STATE cloudPinOf(const QString &path)
{
    const auto info = FRW::CfApiWrapper::findPlaceholderInfo(path);
    return info ? info->PinState : CF_PIN_STATE(-1);
}

}
