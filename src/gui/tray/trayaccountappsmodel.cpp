/*
 * Serves the app list of one account to item views, one row per app, and opens an app's address in
 * the browser. setUserId picks the account and takes over its list of pointers; rowCount and data
 * then read that list until the next setUserId call, so a later change in the account shows up
 * only after another call.
 */
#include "gui/tray/trayaccountappsmodel.h"

#include "gui/account/accountmanager.h"
#include "gui/guiutility.h"

namespace FRW {

QVariant AccountAppRows::data(const AccountApp *app, int role)
{
    switch (role) {
    case NameRole:
        return app->name();
    case UrlRole:
        return app->url();
    case IconUrlRole:
        return app->iconUrl().toString();
    default:
        return {};
    }
}

QHash<int, QByteArray> AccountAppRows::roleNames()
{
    return {{NameRole, "appName"}, {UrlRole, "appUrl"}, {IconUrlRole, "appIconUrl"}};
}

TrayAccountAppsModel *TrayAccountAppsModel::instance()
{
    static auto *model = new TrayAccountAppsModel;
    return model;
}

TrayAccountAppsModel::TrayAccountAppsModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int TrayAccountAppsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant TrayAccountAppsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.parent().isValid() || index.row() < 0 || index.row() >= count()) {
        return {};
    }
    return AccountAppRows::data(_apps.at(index.row()), role);
}

QHash<int, QByteArray> TrayAccountAppsModel::roleNames() const
{
    return AccountAppRows::roleNames();
}

void TrayAccountAppsModel::setUserId(int userId)
{
    const auto accounts = AccountManager::instance()->accounts();
    QList<AccountApp *> apps;
    // A position out of range or an empty slot leaves the list empty, so -1 clears the model.
    if (userId >= 0 && userId < accounts.size() && accounts.at(userId)) {
        apps = accounts.at(userId)->appList();
    }
    if (userId == _userId && apps == _apps) {
        return;
    }
    _userId = userId;
    if (apps == _apps) {
        return;
    }
    // Old rows leave and new ones arrive as two separate steps. countChanged follows the total
    // alone: going from 3 apps to 3 others replaces the rows without sending it.
    const int before = count();
    if (before > 0) {
        beginRemoveRows(QModelIndex(), 0, before - 1);
        _apps.clear();
        endRemoveRows();
    }
    if (!apps.isEmpty()) {
        beginInsertRows(QModelIndex(), 0, int(apps.size()) - 1);
        _apps = apps;
        endInsertRows();
    }
    if (count() != before) {
        emit countChanged();
    }
}

void TrayAccountAppsModel::openAppUrl(const QUrl &url)
{
    Utility::openBrowser(url, nullptr);
}

}
