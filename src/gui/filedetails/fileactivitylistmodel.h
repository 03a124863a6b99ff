#pragma once
// The server's activity stream of one file or folder for the file details
// window: the account's activity list, fed from the activities whose object is
// the file's numeric id, oldest first, from the last 30 days.

#include "common/syncjournalfilerecord.h"
#include "gui/activity/activitylistmodel.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QUrlQuery>

namespace FRW {

class FileActivityListModel : public ActivityListModel
{
    Q_OBJECT
    Q_PROPERTY(QString localPath READ localPath WRITE setLocalPath NOTIFY localPathChanged)

public:
    static inline const QString filterPath = QStringLiteral("ocs/v2.php/apps/activity/api/v2/activity/filter");

    explicit FileActivityListModel(QObject *parent = nullptr);

    QString localPath() const { return _localPath; }
    // The file's numeric id on the server; -1 until resolved.
    qint64 fileId() const { return _fileId; }

    // The file's numeric id: the leading digits of its server id ("00001234ab" is 1234); 0 without digits.
    static qint64 fileIdOf(const SyncJournalFileRecord &record);
    // The query of the activity filter for a file.
    static QUrlQuery filterQuery(qint64 fileId);
    // The activities of the reply that are not older than the cut, in reply
    // order. The reply is oldest first, so an old entry is dropped alone and
    // the ones after it still count (the list's own cut stops at the first).
    static QJsonArray recentActivities(const QJsonArray &activities, const QDateTime &now);

public slots:
    void setLocalPath(const QString &localPath);
    void load();

signals:
    void localPathChanged();

protected slots:
    void startFetchJob() override;

private slots:
    void fileActivitiesReceived(const QJsonDocument &json, int statusCode);

private:
    QString _localPath;
    // Server file ids exceed 32 bits on large instances.
    qint64 _fileId = -1;
};

}
