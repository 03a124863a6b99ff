#include "libsync/config/keychainaccess.h"

#include "common/plugin.h"
#include "common/version.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonObject>
#include <QtCore/QLibrary>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMetaObject>
#include <QtCore/QPluginLoader>

#include <dlfcn.h>

Q_LOGGING_CATEGORY(lcKeychainAccess, "brimvale.sync.keychain", QtInfoMsg)

namespace FRW::KeychainAccess {

QString pluginName()
{
    return pluginFileName(QStringLiteral("keychain"), QStringLiteral("qt"));
}

namespace {

    QString syncLibraryFolder()
    {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void *>(&pluginName), &info) == 0 || !info.dli_fname)
            return {};
        return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
    }

    // Why the loader's plug-in is not acceptable; empty when it is.
    QString rejection(QPluginLoader &loader)
    {
        const QJsonObject meta = loader.metaData();
        if (meta.isEmpty()) {
            // The loader says why only once it tried.
            loader.load();
            return loader.errorString();
        }
        if (meta.value(QStringLiteral("IID")).toString() != QLatin1String(FRW_KeychainBackend_iid))
            return QStringLiteral("wrong interface %1").arg(meta.value(QStringLiteral("IID")).toString());
        const QJsonObject own = meta.value(QStringLiteral("MetaData")).toObject();
        if (own.value(QStringLiteral("version")).toString() != QLatin1String(HALVIK_VERSION_STRING))
            return QStringLiteral("version %1, not %2").arg(own.value(QStringLiteral("version")).toString(), QLatin1String(HALVIK_VERSION_STRING));
        return {};
    }

    // Loaded once per process on the first job; a failure is remembered, so a
    // missing plug-in costs one search however many jobs report it.
    struct SharedBackend
    {
        Backend *backend = nullptr;
        QString whyNot;
    };

    const SharedBackend &sharedBackend()
    {
        static const SharedBackend shared = [] {
            SharedBackend result;
            result.backend = loadBackend(pluginSearchPaths(), &result.whyNot);
            if (!result.backend)
                qCWarning(lcKeychainAccess) << result.whyNot;
            return result;
        }();
        return shared;
    }

}

QStringList pluginSearchPaths()
{
    QStringList paths;
    const QString own = syncLibraryFolder();
    if (!own.isEmpty())
        paths.append(own);
    for (const QString &path : QCoreApplication::libraryPaths()) {
        if (!paths.contains(path))
            paths.append(path);
    }
    return paths;
}

Backend *loadBackend(const QStringList &searchPaths, QString *whyNot)
{
    QStringList refused;
    for (const QString &folder : searchPaths) {
        const QString base = QDir(folder).filePath(pluginName());
        QString file;
        for (const char *extension : { ".so", ".dylib", ".dll" }) {
            const QString candidate = base + QLatin1String(extension);
            if (QFileInfo::exists(candidate)) {
                file = candidate;
                break;
            }
        }
        if (file.isEmpty())
            continue;
        QPluginLoader loader(file);
        QString reason = rejection(loader);
        if (reason.isEmpty()) {
            // The plug-in stays loaded for the rest of the process, as QtKeychain's
            // queue of jobs and its D-Bus connection must.
            QObject *root = loader.instance();
            if (auto *backend = qobject_cast<Backend *>(root)) {
                qCInfo(lcKeychainAccess) << "Keychain backend loaded from" << file;
                return backend;
            }
            reason = root ? QStringLiteral("not a keychain backend") : loader.errorString();
        }
        refused.append(QStringLiteral("%1 (%2)").arg(QDir::toNativeSeparators(file), reason));
    }
    if (whyNot) {
        *whyNot = refused.isEmpty()
            ? QCoreApplication::translate("KeychainAccess", "The keychain cannot be used: its plug-in %1 is not installed (looked in %2).")
                  .arg(pluginName(), searchPaths.join(QStringLiteral(", ")))
            : QCoreApplication::translate("KeychainAccess", "The keychain cannot be used: its plug-in could not be loaded: %1.")
                  .arg(refused.join(QStringLiteral("; ")));
    }
    return nullptr;
}

Job::Job(Request::Kind kind, const QString &service, QObject *parent)
    : QObject(parent)
{
    _request.kind = kind;
    _request.service = service;
}

Job::~Job() = default;

void Job::start()
{
    const SharedBackend &shared = sharedBackend();
    if (!shared.backend) {
        // Reported like any keychain failure, so the caller's error path shows
        // it (a password is then not silently lost), and later, as the backend
        // would.
        Outcome failed{ QKeychain::NoBackendAvailable, shared.whyNot, {} };
        QMetaObject::invokeMethod(this, [this, failed] { complete(failed); }, Qt::QueuedConnection);
        return;
    }
    shared.backend->start(this, _request, [this](const Outcome &outcome) { complete(outcome); });
}

void Job::complete(const Outcome &outcome)
{
    _outcome = outcome;
    emit finished(this);
    if (_autoDelete)
        deleteLater();
}

ReadPasswordJob::ReadPasswordJob(const QString &service, QObject *parent)
    : Job(Request::Kind::Read, service, parent)
{
}

WritePasswordJob::WritePasswordJob(const QString &service, QObject *parent)
    : Job(Request::Kind::Write, service, parent)
{
}

void WritePasswordJob::setBinaryData(const QByteArray &data)
{
    _request.data = data;
    _request.text = false;
}

void WritePasswordJob::setTextData(const QString &data)
{
    _request.data = data.toUtf8();
    _request.text = true;
}

DeletePasswordJob::DeletePasswordJob(const QString &service, QObject *parent)
    : Job(Request::Kind::Delete, service, parent)
{
}

}
