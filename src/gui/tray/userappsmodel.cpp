/*
 * Serves the app list of UserModel to views as a snapshot: rows change here only when
 * buildAppList() empties and refills them, while AccountAppRows supplies roles and values.
 */
#include "gui/tray/userappsmodel.h"

#include "gui/account/accountstate.h"
#include "gui/guiutility.h"
#include "gui/tray/trayaccountappsmodel.h"
#include "gui/tray/usermodel.h"

namespace FRW {

UserAppsModel *UserAppsModel::instance()
{
    // Built on the first call and never deleted here.
    static auto *model = new UserAppsModel;
    return model;
}

UserAppsModel::UserAppsModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int UserAppsModel::rowCount(const QModelIndex &) const
{
    return int(_apps.size());
}

QVariant UserAppsModel::data(const QModelIndex &index, int role) const
{
    // An invalid index has row -1 and ends here too.
    if (index.row() < 0 || index.row() >= _apps.size()) {
        return {};
    }
    return AccountAppRows::data(_apps.at(index.row()), role);
}

QHash<int, QByteArray> UserAppsModel::roleNames() const
{
    return AccountAppRows::roleNames();
}

void UserAppsModel::buildAppList()
{
    // With no rows the removal range would be 0 to -1, which beginRemoveRows() does not accept.
    if (!_apps.isEmpty()) {
        beginRemoveRows(QModelIndex(), 0, int(_apps.size()) - 1);
        _apps.clear();
        endRemoveRows();
    }
    const auto apps = UserModel::instance()->appList();
    for (AccountApp *app : apps) {
        // The size before the append is the new row: with two apps present, the third goes in at
        // row 2.
        const int row = int(_apps.size());
        beginInsertRows(QModelIndex(), row, row);
        _apps.append(app);
        endInsertRows();
    }
}

void UserAppsModel::openAppUrl(const QUrl &url)
{
    Utility::openBrowser(url, nullptr);
}

}
