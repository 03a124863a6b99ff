#pragma once
// The server's activity stream of one file or folder for the file details
// window: the activities whose object is the file's numeric id, oldest first,
// from the last 30 days.
//
// It stands on its own list until the activity area's list model exists; then
// it derives from that model and keeps only the request and the age filter.

#include "common/syncjournalfilerecord.h"
#include "libsync/account/account.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QUrlQuery>

#include <functional>

namespace FRW {

class AccountState;

class FileActivityListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(FRW::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(QString localPath READ localPath WRITE setLocalPath NOTIFY localPathChanged)
    Q_PROPERTY(bool currentlyFetching READ currentlyFetching NOTIFY currentlyFetchingChanged)

public:
    enum Roles {
        SubjectRole = Qt::UserRole + 1,
        DateTimeRole,
        ActivityIdRole,
    };

    // Activities older than this are left out.
    static constexpr int maxActivityAgeDays = 30;
    static inline const QString filterPath = QStringLiteral("ocs/v2.php/apps/activity/api/v2/activity/filter");

    explicit FileActivityListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    AccountState *accountState() const { return _accountState; }
    QString localPath() const { return _localPath; }
    qint64 fileId() const { return _fileId; }
    bool currentlyFetching() const { return _currentlyFetching; }

    // The file's numeric id: the leading digits of its server id ("00001234ab" is 1234); 0 without digits.
    static qint64 fileIdOf(const SyncJournalFileRecord &record);
    // The query of the activity filter for a file.
    static QUrlQuery filterQuery(qint64 fileId);
    // The activities of the reply that are not older than the cut, in reply
    // order. An old entry is dropped alone; the ones after it still count.
    static QJsonArray recentActivities(const QJsonArray &activities, const QDateTime &now);

    // The clock for the age filter; the system clock by default.
    void setClock(std::function<QDateTime()> clock) { _clock = std::move(clock); }

public slots:
    void setAccountState(FRW::AccountState *accountState);
    void setLocalPath(const QString &localPath);
    void load();

signals:
    void accountStateChanged();
    void localPathChanged();
    void currentlyFetchingChanged();

protected slots:
    void startFetchJob();

private slots:
    void activitiesReceived(const QJsonDocument &json, int statusCode);

private:
    struct Row
    {
        qint64 id = 0;
        QString subject;
        QDateTime dateTime;
    };

    void setCurrentlyFetching(bool fetching);

    AccountState *_accountState = nullptr;
    QString _localPath;
    qint64 _fileId = -1;
    bool _currentlyFetching = false;
    QList<Row> _rows;
    std::function<QDateTime()> _clock = [] { return QDateTime::currentDateTimeUtc(); };
};

}
