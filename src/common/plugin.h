#pragma once
// Virtual-file plug-ins: the interface of their root object, and finding,
// verifying and loading the plug-in of a mode.

#include "common/lodixlib.h"
#include "common/vfs.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>

namespace FRW {

// The interface of a virtual-file plug-in's root object.
class LODIX_EXPORT PluginFactory
{
public:
    PluginFactory();
    PluginFactory(const PluginFactory &);
    PluginFactory &operator=(const PluginFactory &);
    virtual ~PluginFactory();
    // A new Vfs of the plug-in, with the given parent.
    virtual QObject *create(QObject *parent) = 0;
};

// The factory of a plug-in whose Vfs class is T.
template <class T>
class DefaultPluginFactory : public PluginFactory
{
public:
    QObject *create(QObject *parent) override { return new T(parent); }
};

// The bare file name of a plug-in: <prefix>_<type>_<name>, for instance
// "halvik-reziviror_vfs_suffix"; the plug-in framework adds the extension
// and looks it up in the application's library paths (the program's folder).
LODIX_EXPORT QString pluginFileName(const QString &type, const QString &name);

// Whether the plug-in of a mode is installed and acceptable. Off always is.
LODIX_EXPORT bool isVfsPluginAvailable(Vfs::Mode mode);
// The best mode whose plug-in is available: cfapi (where the system can serve
// reads of online-only files), suffix, xattr, else Off.
LODIX_EXPORT Vfs::Mode bestAvailableVfsMode();
// A new, not yet started Vfs of the mode, owned by the caller; null on failure.
LODIX_EXPORT std::unique_ptr<Vfs> createVfsFromPlugin(Vfs::Mode mode);

}

#define FRW_PluginFactory_iid "org.ferrow.PluginFactory"
Q_DECLARE_INTERFACE(FRW::PluginFactory, FRW_PluginFactory_iid)
