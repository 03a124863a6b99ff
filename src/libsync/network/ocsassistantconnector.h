#pragma once
// Client of the server's task-processing and assistant APIs: task types, the
// user's tasks, scheduling a question and deleting a task.

#include "libsync/account/account.h"
#include "libsync/network/ocsjobs.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QPointer>
#include <QtCore/QUrlQuery>

namespace FRW {

// An OCS job with a form body whose answer is parsed as JSON.
class REZIVIROR_EXPORT AssistantApiJob : public SimpleApiJob
{
    Q_OBJECT
public:
    explicit AssistantApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    // Sets the body to the encoded form and the content type to a URL-encoded form.
    void setFormBody(const QUrlQuery &form);

signals:
    void jsonReceived(const QJsonDocument &json, int statusCode);

private:
    bool finished() override;
};

class REZIVIROR_EXPORT OcsAssistantConnector : public QObject
{
    Q_OBJECT
public:
    OcsAssistantConnector(AccountPtr account, QObject *parent = nullptr);

    void fetchTaskTypes();
    void fetchTasks(const QString &taskType);
    void scheduleTask(const QString &input, const QString &taskType, const QList<QString> &history, const QString &appId,
        const QString &customId);
    void deleteTask(qint64 taskId);

signals:
    void taskTypesFetched(const QJsonDocument &json, int statusCode);
    void tasksFetched(const QJsonDocument &json, int statusCode);
    void taskScheduled(const QJsonDocument &json, int statusCode);
    void taskDeleted(int statusCode);
    void requestError(const QString &context, int statusCode);

private:
    void emitIfError(const QString &context, int statusCode);

    AccountPtr _account;
    QPointer<JsonApiJob> _taskTypesJob;
    QPointer<JsonApiJob> _tasksJob;
    QPointer<AssistantApiJob> _scheduleJob;
    QPointer<JsonApiJob> _deleteTaskJob;
};

}
