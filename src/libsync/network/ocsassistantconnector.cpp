/*
 * Sends the assistant's requests to the server (list task types, list tasks, schedule a task,
 * delete a task) and turns each reply into a signal carrying a status code. Each request has its
 * own job pointer, so different kinds can run side by side, while a second request of the same
 * kind is dropped as long as its pointer is set. Scheduling goes through AssistantApiJob, which
 * posts a form and works out the status itself; the others use JsonApiJob. Each reply handler
 * logs, lets emitIfError report a status outside 2xx, then emits its own result signal, so a
 * failure produces both signals, requestError first.
 */
#include "libsync/network/ocsassistantconnector.h"

#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>

Q_LOGGING_CATEGORY(lcOcsAssistantConnector, "brimvale.sync.ocsassistantconnector", QtInfoMsg)

namespace {

const QString taskProcessingBaseUrl = QStringLiteral("/ocs/v2.php/taskprocessing");

const QString assistantSystemPrompt = QStringLiteral(
    "This is a conversation in a specific language between the user and you, Brimvale Assistant. You are a kind, polite and "
    "helpful AI that helps the user to the best of its abilities. If you do not understand something, you will ask for "
    "clarification. Detect the language that the user is using. Make sure to use the same language in your response. Do not "
    "mention the language explicitly.");

QString compact(const QJsonDocument &json)
{
    return QString::fromUtf8(json.toJson(QJsonDocument::Compact));
}

}

namespace FRW {

AssistantApiJob::AssistantApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : SimpleApiJob(account, path, parent)
{
}

// Replaces the whole body and sets the matching content type, so it has to be called before
// start().
void AssistantApiJob::setFormBody(const QUrlQuery &form)
{
    // Each key and value is percent-encoded on its own: the URL form leaves "+",
    // which a form decoder reads as a space, and would turn "1 + 1" into "1   1".
    QByteArray encoded;
    // Items are read back decoded so that the encoding below is applied only once. A value "a&b"
    // goes out as "a%26b" and the key "input[input]" as "input%5Binput%5D", leaving bare "&" and
    // "=" as separators only.
    const auto items = form.queryItems(QUrl::FullyDecoded);
    for (const auto &item : items) {
        if (!encoded.isEmpty()) {
            encoded += '&';
        }
        encoded += QUrl::toPercentEncoding(item.first) + '=' + QUrl::toPercentEncoding(item.second);
    }
    body() = encoded;
    request().setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
}

// Emits jsonReceived exactly once on either path, so the receiver hears about failures too. A
// network error gives an empty document and the HTTP status, which is 0 if no HTTP response
// arrived.
bool AssistantApiJob::finished()
{
    qCInfo(lcOcsAssistantConnector) << "AssistantApiJob of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();

    const int httpStatusCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply()->error() != QNetworkReply::NoError) {
        qCWarning(lcOcsAssistantConnector) << "Network error:" << path() << errorString() << httpStatusCode;
        emit jsonReceived(QJsonDocument(), httpStatusCode);
        return true;
    }

    static const QRegularExpression rexXml(QStringLiteral("<statuscode>(\\d+)</statuscode>"));
    // Matches only when no blank follows the colon; otherwise the HTTP status stands.
    static const QRegularExpression rexJson(QStringLiteral("\"statuscode\":(\\d+)"));

    const QByteArray data = reply()->readAll();
    const QString text = QString::fromUtf8(data);
    // The status inside the OCS envelope takes precedence over the HTTP one: HTTP 200 with
    // "statuscode":404 in the body is reported as 404.
    int statusCode = httpStatusCode;
    const auto match = text.contains(QLatin1String("<?xml version=\"1.0\"?>")) ? rexXml.match(text) : rexJson.match(text);
    if (match.hasMatch()) {
        statusCode = match.captured(1).toInt();
    }

    QJsonParseError error {};
    const QJsonDocument json = QJsonDocument::fromJson(data, &error);
    // A parse error is only logged. The signal still goes out with an empty document and the
    // status found above, so a receiver can't take a 2xx status as proof of usable JSON.
    if (error.error != QJsonParseError::NoError) {
        qCWarning(lcOcsAssistantConnector) << "Invalid JSON response:" << error.errorString();
    }
    emit jsonReceived(json, statusCode);
    return true;
}

OcsAssistantConnector::OcsAssistantConnector(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
}

void OcsAssistantConnector::fetchTaskTypes()
{
    // A call made while the pointer is set returns without a request or a signal, so the caller
    // must not wait for an answer of its own.
    if (_taskTypesJob) {
        qCDebug(lcOcsAssistantConnector) << "Task types job already running.";
        return;
    }
    _taskTypesJob = new JsonApiJob(_account, taskProcessingBaseUrl + QStringLiteral("/tasktypes"), this);
    connect(_taskTypesJob.data(), &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &json, int statusCode) {
        qCInfo(lcOcsAssistantConnector) << "Task types:" << statusCode << qUtf8Printable(compact(json));
        emitIfError(QStringLiteral("taskTypes"), statusCode);
        emit taskTypesFetched(json, statusCode);
    });
    _taskTypesJob->start();
}

void OcsAssistantConnector::fetchTasks(const QString &taskType)
{
    if (_tasksJob) {
        qCDebug(lcOcsAssistantConnector) << "Tasks job already running.";
        return;
    }
    _tasksJob = new JsonApiJob(_account, QStringLiteral("ocs/v2.php/apps/assistant/api/v1/tasks"), this);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("taskType"), taskType);
    _tasksJob->addQueryParams(query);
    connect(_tasksJob.data(), &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &json, int statusCode) {
        qCInfo(lcOcsAssistantConnector) << "Tasks:" << statusCode << qUtf8Printable(compact(json));
        emitIfError(QStringLiteral("tasks"), statusCode);
        emit tasksFetched(json, statusCode);
    });
    _tasksJob->start();
}

void OcsAssistantConnector::scheduleTask(const QString &input, const QString &taskType, const QList<QString> &history,
    const QString &appId, const QString &customId)
{
    if (_scheduleJob) {
        qCDebug(lcOcsAssistantConnector) << "Schedule job already running.";
        return;
    }
    _scheduleJob = new AssistantApiJob(_account, taskProcessingBaseUrl + QStringLiteral("/schedule"), this);
    _scheduleJob->setVerb(SimpleApiJob::Verb::Post);
    QUrlQuery query;
    // Asks for a JSON reply; from an XML one, AssistantApiJob::finished() could extract only the
    // status.
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    _scheduleJob->addQueryParams(query);

    QUrlQuery form;
    form.addQueryItem(QStringLiteral("input[input]"), input);
    form.addQueryItem(QStringLiteral("input[system_prompt]"), assistantSystemPrompt);
    // Without earlier turns the input itself becomes the sole history entry, for example
    // {"content":"Hi","role":"human"} under "input[history][0]".
    if (history.isEmpty()) {
        const QJsonObject entry {{QStringLiteral("role"), QStringLiteral("human")}, {QStringLiteral("content"), input}};
        form.addQueryItem(QStringLiteral("input[history][0]"), compact(QJsonDocument(entry)));
    } else {
        for (int i = 0; i < history.size(); ++i) {
            // Entries are passed on unchanged, so the caller supplies them already serialised,
            // oldest index first as in the list. The current input is not appended here; it
            // travels only in "input[input]".
            form.addQueryItem(QStringLiteral("input[history][%1]").arg(i), history.at(i));
        }
    }
    form.addQueryItem(QStringLiteral("type"), taskType);
    form.addQueryItem(QStringLiteral("appId"), appId);
    form.addQueryItem(QStringLiteral("customId"), customId);
    _scheduleJob->setFormBody(form);

    connect(_scheduleJob.data(), &AssistantApiJob::jsonReceived, this, [this](const QJsonDocument &json, int statusCode) {
        qCInfo(lcOcsAssistantConnector) << "Schedule:" << statusCode << qUtf8Printable(compact(json));
        emitIfError(QStringLiteral("schedule"), statusCode);
        emit taskScheduled(json, statusCode);
    });
    _scheduleJob->start();
}

void OcsAssistantConnector::deleteTask(qint64 taskId)
{
    if (_deleteTaskJob) {
        qCDebug(lcOcsAssistantConnector) << "Delete task job already running.";
        return;
    }
    _deleteTaskJob = new JsonApiJob(_account, taskProcessingBaseUrl + QStringLiteral("/task/") + QString::number(taskId), this);
    _deleteTaskJob->setVerb(SimpleApiJob::Verb::Delete);
    connect(_deleteTaskJob.data(), &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &json, int statusCode) {
        qCInfo(lcOcsAssistantConnector) << "Delete task:" << statusCode << qUtf8Printable(compact(json));
        emitIfError(QStringLiteral("deleteTask"), statusCode);
        // Only the status is passed on; the reply's JSON goes no further than the log.
        emit taskDeleted(statusCode);
    });
    _deleteTaskJob->start();
}

// The context string tells receivers of the shared requestError signal which request failed. A
// status of 0 also counts as an error, since only 200 to 299 pass.
void OcsAssistantConnector::emitIfError(const QString &context, int statusCode)
{
    if (statusCode >= 200 && statusCode <= 299) {
        return;
    }
    qCWarning(lcOcsAssistantConnector) << "Assistant request failed:" << context << "status" << statusCode;
    emit requestError(context, statusCode);
}

}
