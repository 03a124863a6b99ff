#pragma once
// The sync folders' entries in the file manager's navigation pane, rewritten
// a moment after the folder list changed.

#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <chrono>

namespace FRW {

class FolderMan;

class NavigationPaneHelper : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds updateDelay{500};

    explicit NavigationPaneHelper(FolderMan *folderMan);

    bool showInExplorerNavigationPane() const { return _showInExplorerNavigationPane; }
    // Rewrites the entries once the delay has passed (one rewrite for many calls).
    void scheduleRegistryUpdate();
    int updateCount() const { return _updateCount; }

private:
    void updateCloudStorageRegistry();

    FolderMan *_folderMan;
    bool _showInExplorerNavigationPane;
    QTimer _updateTimer;
    int _updateCount = 0;
};

}
