#pragma once
// What the QML scenes of the screenshot tool share: one sync folder handed to
// the file details, and finding a visible item by its object name.

#include "gui/filedetails/syncfolderlookup.h"

#include <QtQuick/QQuickItem>

struct OneFolder : FRW::SyncFolderLookup
{
    FRW::SyncFolderRef ref;
    QList<FRW::SyncFolderRef> folders() const override { return {ref}; }
};

// The first item with the name in the tree below root (root included); with
// visibleOnly, hidden ones are passed over.
inline QQuickItem *findItem(QQuickItem *root, const QString &name, bool visibleOnly = false)
{
    QList<QQuickItem *> queue{root};
    while (!queue.isEmpty()) {
        QQuickItem *item = queue.takeFirst();
        if (item->objectName() == name && (!visibleOnly || item->isVisible())) {
            return item;
        }
        queue.append(item->childItems());
    }
    return nullptr;
}
