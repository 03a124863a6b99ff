#pragma once
// The order in which activity lists show an account's feed: what asks for
// the user's attention first, then the rest by kind and newest first.

#include "gui/activity/activity.h"

#include <QtCore/QSortFilterProxyModel>

namespace FRW {

class SortedActivityListModel : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    explicit SortedActivityListModel(QObject *parent = nullptr);

    // The order of two feed entries: true when left is shown above right.
    // A strict weak order: the "fetching" placeholder first, the "more
    // activities" row last, and in between by the marks, kind, statuses and time.
    static bool activityLessThan(const Activity &left, const Activity &right);

protected:
    bool lessThan(const QModelIndex &sourceLeft, const QModelIndex &sourceRight) const override;
};

}
