#pragma once
// The share list in the order the share view shows it: the placeholder link,
// the links by label, the secure file drop placeholder, the other shares by
// type and recipient, and the internal link last.

#include <QtCore/QSortFilterProxyModel>

namespace FRW {

class SortedShareModel : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    explicit SortedShareModel(QObject *parent = nullptr);
    ~SortedShareModel() override;

protected:
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;
};

}
