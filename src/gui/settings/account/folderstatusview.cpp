/*
 * Sizes a tree view to its contents and limits hits on the add-folder row to its button. Layout
 * changes reach updateGeometries, which compares the new sizeHint with the last one and asks the
 * parent layout for room when they differ. The row heights come from childrenHeight, which
 * descends into expanded rows.
 */
#include "gui/settings/account/folderstatusview.h"

#include "gui/settings/account/folderstatusdelegate.h"
#include "gui/settings/account/folderstatusmodel.h"

#include <QtGui/QResizeEvent>
#include <QtWidgets/QHeaderView>

namespace FRW {

FolderStatusView::FolderStatusView(QWidget *parent)
    : QTreeView(parent)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QModelIndex FolderStatusView::indexAt(const QPoint &point) const
{
    const QModelIndex index = QTreeView::indexAt(point);
    if (index.data(FolderStatusModel::IsAddButtonRole).toBool() && !visualRect(index).contains(point))
        return {};
    return index;
}

QRect FolderStatusView::visualRect(const QModelIndex &index) const
{
    QRect rect = QTreeView::visualRect(index);
    if (index.data(FolderStatusModel::IsAddButtonRole).toBool()) {
        // The base rectangle starts after the tree's indentation, so it is widened to the viewport
        // before the delegate places the button in it.
        rect.setLeft(viewport()->rect().left());
        rect.setWidth(viewport()->rect().width());
        return FolderStatusDelegate::addFolderButtonRect(rect, layoutDirection());
    }
    return rect;
}

void FolderStatusView::resizeEvent(QResizeEvent *event)
{
    QTreeView::resizeEvent(event);
    if (event->oldSize().width() != event->size().width())
        scheduleDelayedItemsLayout();
}

void FolderStatusView::updateGeometries()
{
    QTreeView::updateGeometries();
    // Without this comparison, updateGeometry could resize the view and land here again without
    // end.
    if (const int height = sizeHint().height(); height != _hintedHeight) {
        _hintedHeight = height;
        updateGeometry();
    }
}

QSize FolderStatusView::sizeHint() const
{
    const int headerHeight = header()->isVisible() ? header()->sizeHint().height() : 0;
    // With a 1 pixel frame, no visible header and rows of 60 and 40, the height is 2 + 100 = 102.
    return {QAbstractScrollArea::sizeHint().width(), 2 * frameWidth() + childrenHeight(QModelIndex()) + headerHeight};
}

QSize FolderStatusView::minimumSizeHint() const
{
    return sizeHint();
}

int FolderStatusView::childrenHeight(const QModelIndex &parent) const
{
    if (!model())
        return 0;
    int height = 0;
    for (int i = 0; i < model()->rowCount(parent); ++i) {
        const QModelIndex child = model()->index(i, 0, parent);
        height += rowHeight(child);
        if (isExpanded(child))
            height += childrenHeight(child);
    }
    return height;
}

}
