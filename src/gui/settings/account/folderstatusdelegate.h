#pragma once
// Paints the rows of an account page's folder tree: folder rows with icon,
// title, two lines or a progress bar, coloured message boxes and the "..."
// button; the add-folder row as a push button; sub-folders the standard way.

#include <QtGui/QIcon>
#include <QtCore/QPersistentModelIndex>
#include <QtWidgets/QStyledItemDelegate>

namespace FRW {

class FolderStatusDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    static constexpr int iconSize = 24;
    static constexpr int progressBarHeight = 7;
    static constexpr int boxRadius = 4;
    static const QColor conflictColor;
    static const QColor errorColor;
    static const QColor infoColor;
    static const QColor boxOutlineColor;

    FolderStatusDelegate();
    ~FolderStatusDelegate() override;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option, const QModelIndex &index) override;

    static QString addFolderText();
    static QFont titleFont(const QFont &font);
    static int folderHeaderHeight(const QFontMetrics &fm, const QFontMetrics &fmT);
    // Hit-test rectangles of a folder row (or of the add-folder row) whose visual rectangle is within.
    static QRect moreButtonRect(QRect within, Qt::LayoutDirection direction);
    static QRect messageAreaRect(QRect within);
    static QRect addFolderButtonRect(QRect within, Qt::LayoutDirection direction);
    // Height of the message boxes' texts, wrapped at width.
    static int messagesHeight(const QFontMetrics &fm, const QStringList &messages, int width);

public slots:
    void slotStyleChanged();

private:
    void refreshMoreIcon();
    void paintAddFolderRow(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const;
    void paintFolderRow(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const;

    QPersistentModelIndex _mouseDownIndex;
    QIcon _moreIcon;
};

}
