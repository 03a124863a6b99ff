/*
 * Maps a virtual-file mode to a plugin library, checks that the library fits this build, and
 * creates the Vfs object from it. Creation runs the availability check first, then asks the
 * plugin's root object for a factory and the factory for the instance. The check loads the library
 * as well as reading its metadata, so asking whether a mode is available has a lasting effect on
 * the process. Off needs no plugin and passes through without touching the disk.
 */
#include "common/plugin.h"

#include "common/version.h"
#include "platform/cfapi.h"

#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QPluginLoader>

Q_LOGGING_CATEGORY(lcPlugin, "plugins", QtInfoMsg)

namespace FRW {

PluginFactory::PluginFactory() = default;
PluginFactory::PluginFactory(const PluginFactory &) = default;
PluginFactory &PluginFactory::operator=(const PluginFactory &) = default;
PluginFactory::~PluginFactory() = default;

namespace {

// Gives a null string for Off and for a value outside the cases; callers take an empty name as "no
// plugin for this mode".
QString modeToPluginName(Vfs::Mode mode)
{
    switch (mode) {
    case Vfs::WithSuffix:
        return QStringLiteral("suffix");
    case Vfs::WindowsCfApi:
        return QStringLiteral("cfapi");
    case Vfs::XAttr:
        return QStringLiteral("xattr");
    case Vfs::Off:
        break;
    }
    return {};
}

}

QString pluginFileName(const QString &type, const QString &name)
{
    // Type "vfs" and name "suffix" give the prefix followed by "_vfs_suffix". The loader gets no
    // directory or file extension from here.
    return QStringLiteral("%1_%2_%3").arg(QLatin1String(HALVIK_PLUGIN_PREFIX), type, name);
}

bool isVfsPluginAvailable(Vfs::Mode mode)
{
    if (mode == Vfs::Off)
        return true;
    const QString name = modeToPluginName(mode);
    if (name.isEmpty())
        return false;

    QPluginLoader loader(pluginFileName(QStringLiteral("vfs"), name));
    // Metadata is read without running the library's code, so a plugin that does not match is
    // refused before it is loaded.
    const QJsonObject baseMeta = loader.metaData();
    if (baseMeta.isEmpty() || !baseMeta.contains(QStringLiteral("IID"))) {
        qCDebug(lcPlugin) << "Plugin doesn't exist" << loader.fileName();
        return false;
    }
    if (baseMeta[QStringLiteral("IID")].toString() != QLatin1String(FRW_PluginFactory_iid)) {
        qCWarning(lcPlugin) << "Plugin has wrong IID" << loader.fileName() << baseMeta[QStringLiteral("IID")];
        return false;
    }
    const QJsonObject metadata = baseMeta[QStringLiteral("MetaData")].toObject();
    if (metadata[QStringLiteral("type")].toString() != QLatin1String("vfs")) {
        qCWarning(lcPlugin) << "Plugin has wrong type" << loader.fileName() << metadata[QStringLiteral("type")];
        return false;
    }
    // The version strings must be equal: a plugin that differs only in the last digit is refused.
    if (metadata[QStringLiteral("version")].toString() != QLatin1String(HALVIK_VERSION_STRING)) {
        qCWarning(lcPlugin) << "Plugin has wrong version" << loader.fileName() << metadata[QStringLiteral("version")];
        return false;
    }
    // The library stays loaded.
    if (!loader.load()) {
        qCWarning(lcPlugin) << "Plugin failed to load:" << loader.errorString();
        return false;
    }
    return true;
}

Vfs::Mode bestAvailableVfsMode()
{
    // The order is the preference: the first mode that passes wins, and its library is then
    // already loaded.
    for (const auto mode : { Vfs::WindowsCfApi, Vfs::WithSuffix, Vfs::XAttr }) {
        // Online-only files must open for every program, or the mode is of no use.
        if (mode == Vfs::WindowsCfApi && !platform::cloudFilesServeReads())
            continue;
        if (isVfsPluginAvailable(mode))
            return mode;
    }
    return Vfs::Off;
}

std::unique_ptr<Vfs> createVfsFromPlugin(Vfs::Mode mode)
{
    if (mode == Vfs::Off)
        return std::unique_ptr<Vfs>(new VfsOff);

    const QString name = modeToPluginName(mode);
    if (name.isEmpty())
        return nullptr;
    const QString pluginPath = pluginFileName(QStringLiteral("vfs"), name);

    if (!isVfsPluginAvailable(mode)) {
        qCCritical(lcPlugin) << "Could not load plugin: not existent or bad metadata" << pluginPath;
        return nullptr;
    }

    QPluginLoader loader(pluginPath);
    // The root object belongs to the plugin library and is not deleted here, unlike what the
    // factory creates.
    QObject *plugin = loader.instance();
    if (!plugin) {
        qCCritical(lcPlugin) << "Could not load plugin" << pluginPath << loader.errorString();
        return nullptr;
    }

    auto *factory = qobject_cast<PluginFactory *>(plugin);
    if (!factory) {
        qCCritical(lcPlugin) << "Plugin" << loader.fileName() << "does not implement PluginFactory";
        return nullptr;
    }

    // Created without a parent, so the returned pointer is the only owner.
    QObject *created = factory->create(nullptr);
    auto vfs = std::unique_ptr<Vfs>(qobject_cast<Vfs *>(created));
    if (!vfs) {
        // The failed cast left the unique_ptr empty, so an object of another type must be deleted
        // by hand; null is harmless here.
        delete created;
        qCCritical(lcPlugin) << "Plugin" << loader.fileName() << "does not create a Vfs instance";
        return nullptr;
    }

    qCInfo(lcPlugin) << "Created VFS instance from plugin" << pluginPath;
    return vfs;
}

}
