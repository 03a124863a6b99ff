// The sort order of the activity lists.
#include "gui/tray/sortedactivitylistmodel.h"

#include "gui/activity/activitylistmodel.h"

#include <array>

namespace FRW {

namespace {
    // Which of the attention-asking action verbs an entry offers, in their order.
    std::array<bool, 4> actionVerbs(const Activity &a)
    {
        // The position in this table is the rank: activityLessThan compares the flags from first
        // to last, so moving a verb changes the sort order. Verbs match by exact bytes, case
        // included.
        static const std::array<QByteArray, 4> verbs{"POST", "REPLY", "WEB", "DELETE"};
        std::array<bool, 4> has{};
        for (const auto &link : a._links) {
            for (size_t i = 0; i < verbs.size(); ++i) {
                // Flags only turn on, so several links add up and a repeated verb changes nothing.
                has[i] = has[i] || link._verb == verbs[i];
            }
        }
        return has;
    }

    bool isSecurity(const Activity &a)
    {
        return a._fileAction == QLatin1String("security");
    }

    bool isFailedSync(const Activity &a)
    {
        return a._syncResultStatus == SyncResult::Problem || a._syncResultStatus == SyncResult::Error
            || a._syncResultStatus == SyncResult::SetupError;
    }

    bool isFailedFile(const Activity &a)
    {
        // NoStatus means the entry carries no file result, so it does not count as failed; every
        // status other than that and Success does.
        return a._syncFileItemStatus != SyncFileItem::NoStatus && a._syncFileItemStatus != SyncFileItem::Success;
    }

    // Placeholders stand outside the sorted entries: fetching above, more below.
    int band(const Activity &a)
    {
        switch (a._type) {
        case Activity::DummyFetchingActivityType:
            return 0;
        case Activity::DummyMoreActivitiesAvailableType:
            return 2;
        default:
            return 1;
        }
    }
}

SortedActivityListModel::SortedActivityListModel(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    // Without this call the proxy keeps the source order and never asks lessThan.
    sort(0, Qt::AscendingOrder);
}

bool SortedActivityListModel::activityLessThan(const Activity &l, const Activity &r)
{
    if (band(l) != band(r)) {
        return band(l) < band(r);
    }
    const auto lVerbs = actionVerbs(l);
    const auto rVerbs = actionVerbs(r);
    // The first differing verb decides. An entry with only POST against one with REPLY and WEB
    // differs at index 0, so the POST entry goes first although it offers fewer actions.
    for (size_t i = 0; i < lVerbs.size(); ++i) {
        if (lVerbs[i] != rVerbs[i]) {
            return lVerbs[i];
        }
    }
    // Each mark is reached only when the earlier ones tie, so a security entry goes above a failed
    // sync.
    for (const auto mark : {isSecurity, isFailedSync, isFailedFile}) {
        if (mark(l) != mark(r)) {
            return mark(l);
        }
    }
    if (l._type != r._type) {
        return l._type < r._type;
    }
    if (l._syncResultStatus != r._syncResultStatus) {
        return l._syncResultStatus < r._syncResultStatus;
    }
    if (l._syncFileItemStatus != r._syncFileItemStatus) {
        return l._syncFileItemStatus < r._syncFileItemStatus;
    }
    // The later time goes first. Equal times give false both ways, which a strict weak order
    // needs.
    return l._dateTime > r._dateTime;
}

bool SortedActivityListModel::lessThan(const QModelIndex &sourceLeft, const QModelIndex &sourceRight) const
{
    if (!sourceLeft.isValid() || !sourceRight.isValid()) {
        return false;
    }
    // A row without a value (its account is gone) compares as a default
    // entry, that is, like the fetching placeholder.
    const auto left = sourceLeft.data(ActivityListModel::ActivityRole).value<Activity>();
    const auto right = sourceRight.data(ActivityListModel::ActivityRole).value<Activity>();
    return activityLessThan(left, right);
}

}
