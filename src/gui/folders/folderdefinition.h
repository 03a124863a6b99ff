#pragma once
// The stored description of one sync folder and its place in the settings file.

#include "common/vfs.h"
#include "libsync/account/account.h"
#include "libsync/config/settingsfilelayout.h"

#include <QtCore/QSettings>
#include <QtCore/QString>
#include <QtCore/QUuid>

namespace FRW {

struct FolderDefinition
{
    QString alias;
    // Always with '/' separators and a trailing '/' once loaded.
    QString localPath;
    // Relative to localPath, or absolute.
    QString journalPath;
    // Always with a leading '/' and no trailing one ("/" for the account root).
    QString targetPath;
    bool paused = false;
    bool ignoreHiddenFiles = false;
    Vfs::Mode virtualFilesMode = Vfs::Off;
    QUuid navigationPaneClsid;
    // Never stored: a legacy "usePlaceholders" definition asks to move on to Cloud Files.
    bool vfsUpgradePending = false;
    // Never stored: the definition read held a "virtualFilesMode" of its own.
    bool virtualFilesModeStored = false;
    // Carried through load and save unchanged.
    QByteArray securityScopedBookmarkData;

    // The highest per-definition "version" this program reads.
    static constexpr int maxSettingsVersion = SettingsLayout::maxFolderVersion;

    // Reads the definition from the group the caller opened (the escaped alias).
    static bool load(QSettings &settings, const QString &alias, FolderDefinition *definition);
    // Writes the definition into the group the caller opened.
    static void save(QSettings &settings, const FolderDefinition &definition);

    QString absoluteJournalPath() const;
    QString defaultJournalPath(AccountPtr account) const;

    static QString prepareLocalPath(const QString &path);
    static QString prepareTargetPath(const QString &path);
};

}
