#pragma once
// The server apps of one account, chosen by its position in the account
// manager's list, for the tray popup's "Apps" entries.

#include <QtCore/QAbstractListModel>
#include <QtCore/QList>
#include <QtCore/QUrl>

namespace FRW {

class AccountApp;

// The three roles of a list of server apps (also the user apps model's).
namespace AccountAppRows {
    enum Roles { NameRole = Qt::UserRole + 1, UrlRole, IconUrlRole };
    QVariant data(const AccountApp *app, int role);
    QHash<int, QByteArray> roleNames();
}

class TrayAccountAppsModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Roles { NameRole = AccountAppRows::NameRole, UrlRole, IconUrlRole };
    Q_ENUM(Roles)

    // The process-wide model, made on first use and never deleted.
    static TrayAccountAppsModel *instance();

    explicit TrayAccountAppsModel(QObject *parent = nullptr);

    int count() const { return int(_apps.size()); }
    int userId() const { return _userId; }
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

public slots:
    void setUserId(int userId);
    void openAppUrl(const QUrl &url);

private:
    int _userId = -1;
    QList<AccountApp *> _apps;
};

}
