#pragma once
// The sync folders' entries in the file manager's navigation pane: one
// class-id entry per folder in the per-user registry, rewritten a moment after
// the folder list changed, and the program's own leftovers removed.

#include <QtCore/QObject>
#include <QtCore/QTimer>
#include <QtCore/QUuid>

#include <chrono>

namespace FRW {

class FolderMan;

class NavigationPaneHelper : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds updateDelay{500};
    // The application names that mark an entry as this program's own.
    static const QString applicationName;
    static const QString vendorApplicationName;
    static const QString nameSpaceKey;

    explicit NavigationPaneHelper(FolderMan *folderMan);

    bool showInExplorerNavigationPane() const { return _showInExplorerNavigationPane; }
    // Gives every folder a new class id (on) or none (off) and schedules an update.
    void setShowInExplorerNavigationPane(bool show);
    // Rewrites the entries once the delay has passed: one update for all
    // requests made while it runs, the delay counted from the first.
    void scheduleRegistryUpdate();

    bool updatePending() const { return _updateCloudStorageRegistryTimer.isActive(); }
    int updateCount() const { return _updateCount; }

private:
    void updateCloudStorageRegistry();

    FolderMan *_folderMan;
    bool _showInExplorerNavigationPane;
    QTimer _updateCloudStorageRegistryTimer;
    int _updateCount = 0;
};

}
