/*
 * Reads and writes one sync folder's description as keys in the settings group the caller has
 * opened. load fills the struct and then brings both paths into one fixed form; save writes the
 * fields back with a version number that depends on the virtual files mode. Both go by the same
 * key constants, so a changed key must suit old settings too. The journal helpers build on
 * localPath and targetPath, so those must be set first.
 */
#include "gui/folders/folderdefinition.h"
#include "gui/folders/folderman.h"

#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/account/creds/abstractcredentials.h"

#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>

Q_LOGGING_CATEGORY(lcFolderDefinition, "brimvale.gui.folder", QtInfoMsg)

namespace FRW {

namespace {
constexpr char localPathC[] = "localPath";
constexpr char journalPathC[] = "journalPath";
constexpr char targetPathC[] = "targetPath";
constexpr char pausedC[] = "paused";
constexpr char ignoreHiddenFilesC[] = "ignoreHiddenFiles";
constexpr char virtualFilesModeC[] = "virtualFilesMode";
constexpr char versionC[] = "version";
constexpr char navigationPaneClsidC[] = "navigationPaneClsid";
constexpr char bookmarkC[] = "securityScopedBookmarkData";
constexpr char usePlaceholdersC[] = "usePlaceholders";
}

// Missing keys fall back to defaults and the result is true even for an empty group. The "version"
// key is not looked at here; FolderMan sorts out definitions that are too new before it calls
// this.
bool FolderDefinition::load(QSettings &settings, const QString &alias, FolderDefinition *definition)
{
    definition->alias = FolderMan::unescapeAlias(alias);
    definition->localPath = settings.value(QLatin1String(localPathC)).toString();
    definition->journalPath = settings.value(QLatin1String(journalPathC)).toString();
    definition->targetPath = settings.value(QLatin1String(targetPathC)).toString();
    definition->paused = settings.value(QLatin1String(pausedC), false).toBool();
    definition->ignoreHiddenFiles = settings.value(QLatin1String(ignoreHiddenFilesC), true).toBool();
    definition->navigationPaneClsid = settings.value(QLatin1String(navigationPaneClsidC)).toUuid();

    definition->virtualFilesMode = Vfs::Off;
    const QString mode = settings.value(QLatin1String(virtualFilesModeC)).toString();
    definition->virtualFilesModeStored = settings.contains(QLatin1String(virtualFilesModeC));
    // Without a stored mode, a true "usePlaceholders" gives WithSuffix and marks the upgrade as
    // pending. With neither key the mode stays Off, as it does for an unknown mode text.
    if (mode.isEmpty()) {
        if (settings.value(QLatin1String(usePlaceholdersC), false).toBool()) {
            definition->virtualFilesMode = Vfs::WithSuffix;
            definition->vfsUpgradePending = true;
        }
    } else if (const auto parsed = Vfs::modeFromString(mode)) {
        definition->virtualFilesMode = *parsed;
    } else {
        qCWarning(lcFolderDefinition) << "Unknown virtualFilesMode:" << mode << "assuming 'off'";
    }
    definition->securityScopedBookmarkData = settings.value(QLatin1String(bookmarkC)).toByteArray();

    definition->localPath = prepareLocalPath(definition->localPath);
    definition->targetPath = prepareTargetPath(definition->targetPath);
    return true;
}

void FolderDefinition::save(QSettings &settings, const FolderDefinition &definition)
{
    settings.setValue(QLatin1String(localPathC), definition.localPath);
    settings.setValue(QLatin1String(journalPathC), definition.journalPath);
    settings.setValue(QLatin1String(targetPathC), definition.targetPath);
    settings.setValue(QLatin1String(pausedC), definition.paused);
    settings.setValue(QLatin1String(ignoreHiddenFilesC), definition.ignoreHiddenFiles);
    settings.setValue(QLatin1String(virtualFilesModeC), Vfs::modeToString(definition.virtualFilesMode));
    // Older programs must not read a Cloud Files folder as a plain one.
    settings.setValue(QLatin1String(versionC), definition.virtualFilesMode == Vfs::WindowsCfApi ? 3 : 2);
    // A null id removes the key instead of writing a null value, so an id saved earlier does not
    // come back on the next load.
    if (definition.navigationPaneClsid.isNull()) {
        settings.remove(QLatin1String(navigationPaneClsidC));
    } else {
        settings.setValue(QLatin1String(navigationPaneClsidC), definition.navigationPaneClsid);
    }
    if (definition.securityScopedBookmarkData.isEmpty()) {
        settings.remove(QLatin1String(bookmarkC));
    } else {
        settings.setValue(QLatin1String(bookmarkC), definition.securityScopedBookmarkData);
    }
}

// QDir::filePath returns an absolute journalPath unchanged and puts localPath in front of a
// relative one.
QString FolderDefinition::absoluteJournalPath() const
{
    return QDir(localPath).filePath(journalPath);
}

QString FolderDefinition::defaultJournalPath(AccountPtr account) const
{
    const QString user = account->credentials() ? account->credentials()->user() : account->davUser();
    return SyncJournalDb::makeDbName(localPath, account->url(), targetPath, user);
}

QString FolderDefinition::prepareLocalPath(const QString &path)
{
    QString p = QDir::fromNativeSeparators(path);
    // Outside Windows fromNativeSeparators leaves backslashes alone, so they are replaced here as
    // well.
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return Utility::trailingSlashPath(p);
}

// The slash is cut before one is added, which keeps the root intact: "/" becomes "" and then "/"
// again, while "Photos/" becomes "/Photos".
QString FolderDefinition::prepareTargetPath(const QString &path)
{
    QString p = path;
    if (p.endsWith(QLatin1Char('/'))) {
        p.chop(1);
    }
    if (!p.startsWith(QLatin1Char('/'))) {
        p.prepend(QLatin1Char('/'));
    }
    return p;
}

}
