/*
 * Orders the rows of a share list by comparing the two shares behind them, first by kind and then
 * by a text. The constructor asks for an ascending sort on column 0, after which
 * QSortFilterProxyModel calls lessThan when it has to place a row. lessThan is a chain of early
 * returns, so each test relies on the kinds ruled out above it.
 */
#include "gui/filedetails/sortedsharemodel.h"

#include "gui/filedetails/sharemodel.h"

#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcSortedShareModel, "com.brimvale.sortedsharemodel", QtInfoMsg)

SortedShareModel::SortedShareModel(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    // A proxy keeps the source order until sort() is called.
    sort(0, Qt::AscendingOrder);
}

SortedShareModel::~SortedShareModel() = default;

bool SortedShareModel::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    if (!left.isValid() || !right.isValid()) {
        return false;
    }
    const auto leftShare = left.data(ShareModel::ShareRole).value<SharePtr>();
    const auto rightShare = right.data(ShareModel::ShareRole).value<SharePtr>();
    // Rows without a share, and a row compared with itself, are never ordered:
    // the comparison stays a strict weak ordering.
    if (!leftShare || !rightShare || leftShare == rightShare) {
        return false;
    }
    const int l = leftShare->shareType();
    const int r = rightShare->shareType();
    if (l == Share::TypePlaceholderLink) {
        return true;
    }
    if (l == Share::TypeInternalLink) {
        return false;
    }
    if (r == Share::TypePlaceholderLink) {
        return false;
    }
    if (r == Share::TypeInternalLink) {
        return true;
    }
    if (l == Share::TypeLink) {
        if (r != Share::TypeLink) {
            return true;
        }
        const auto leftLink = leftShare.objectCast<LinkShare>();
        const auto rightLink = rightShare.objectCast<LinkShare>();
        if (!leftLink || !rightLink) {
            qCWarning(lcSortedShareModel) << "One of compared shares is a null pointer after conversion despite having same share type. Left link share is null:"
                                          << !leftLink << "Right link share is null: " << !rightLink;
            return false;
        }
        // QString compares by code unit, so "B" goes before "a".
        return leftLink->label() < rightLink->label();
    }
    if (r == Share::TypeLink) {
        return false;
    }
    if (l != r) {
        return l < r;
    }
    const ShareePtr leftSharee = leftShare->shareWith();
    const ShareePtr rightSharee = rightShare->shareWith();
    // A share without a recipient goes after one that has it. Two without are equal: this test
    // answers false whichever stands left.
    if (!leftSharee) {
        return false;
    }
    if (!rightSharee) {
        return true;
    }
    return leftSharee->format() < rightSharee->format();
}

}
