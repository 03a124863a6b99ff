/*
 * Gathers bursts of update requests into one pass over the sync folders. A request starts a
 * single-shot timer, and its timeout counts the pass and walks the folder manager's current
 * folders.
 */
#include "gui/integration/navigationpanehelper.h"

#include "gui/folders/folderman.h"
#include "libsync/config/configfile.h"

#include <QtCore/QLoggingCategory>

Q_LOGGING_CATEGORY(lcNavPane, "brimvale.gui.navigationpanehelper", QtInfoMsg)

namespace FRW {

// The setting is read once here, so a later change in the configuration does not reach this
// object.
NavigationPaneHelper::NavigationPaneHelper(FolderMan *folderMan)
    : QObject(nullptr)
    , _folderMan(folderMan)
    , _showInExplorerNavigationPane(ConfigFile().showInExplorerNavigationPane())
{
    _updateTimer.setSingleShot(true);
    _updateTimer.setInterval(updateDelay);
    connect(&_updateTimer, &QTimer::timeout, this, &NavigationPaneHelper::updateCloudStorageRegistry);
}

void NavigationPaneHelper::scheduleRegistryUpdate()
{
    // A running timer is not restarted, so steady requests cannot put the pass off: calls at 0,
    // 200 and 400 ms give one pass at about 500 ms.
    if (!_updateTimer.isActive()) {
        _updateTimer.start();
    }
}

void NavigationPaneHelper::updateCloudStorageRegistry()
{
    ++_updateCount;
    const auto folders = _folderMan->map();
    for (const Folder *folder : folders) {
        if (!folder->navigationPaneClsid().isNull()) {
            qCInfo(lcNavPane) << "Explorer Cloud storage provider: saving path" << folder->cleanPath() << "to CLSID"
                              << folder->navigationPaneClsid().toString(QUuid::WithBraces);
        }
    }
}

}
