#pragma once
// The tree view of an account page's folders: as tall as its visible rows, and
// with the add-folder row reduced to its button for clicks and hovering.

#include <QtWidgets/QTreeView>

namespace FRW {

class FolderStatusView : public QTreeView
{
    Q_OBJECT
public:
    explicit FolderStatusView(QWidget *parent = nullptr);

    QModelIndex indexAt(const QPoint &point) const override;
    QRect visualRect(const QModelIndex &index) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int childrenHeight(const QModelIndex &parent) const;
};

}
