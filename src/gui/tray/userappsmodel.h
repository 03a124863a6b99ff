#pragma once
// The web apps the server of the current tray user offers in its
// navigation, for the tray's "More apps" menu; rebuilt when the current user
// changes or an account has fetched its apps.

#include <QtCore/QAbstractListModel>
#include <QtCore/QList>
#include <QtCore/QUrl>

namespace FRW {

class AccountApp;

class UserAppsModel : public QAbstractListModel
{
    Q_OBJECT

public:
    // The roles of AccountAppRows.
    enum UserAppsRoles { NameRole = Qt::UserRole + 1, UrlRole, IconUrlRole };
    Q_ENUM(UserAppsRoles)

    static UserAppsModel *instance();

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // All rows go and the current user's apps come back (no diffing).
    void buildAppList();

public slots:
    void openAppUrl(const QUrl &url);

private:
    explicit UserAppsModel(QObject *parent = nullptr);

    QList<AccountApp *> _apps;
};

}
