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

protected:
    // A folder's messages wrap at the list's width: a new width lays the rows
    // out anew, and rows of a new height tell the page the list's new height
    // (else the page kept the old one and the list scrolled in it, its last
    // rows cut off).
    void resizeEvent(QResizeEvent *event) override;
    void updateGeometries() override;

private:
    int _hintedHeight = -1;
};

}
