/*
 * Takes a question through a chain of server requests in which each reply slot starts the next
 * step: fetch the task types if none is known yet, schedule a task, poll on a timer, store the
 * answer, delete the task. The helpers in Assistant keep no state and turn JSON into a type, an
 * id, a yes or no, or a text, while the slots keep the progress in members and announce it by
 * signals. The in-progress flag admits one question at a time, so one task id, one poll count and
 * one timer are enough. Replies outside 2xx end in slotAssistantRequestError, which stops the
 * timer and clears that flag.
 */
#include "gui/tray/userassistant.h"

#include "libsync/account/account.h"
#include "libsync/network/ocsassistantconnector.h"

#include <QtCore/QJsonArray>
#include <QtCore/QLoggingCategory>

namespace FRW {

// With info as the default level, the qCDebug lines about task types and task status stay silent
// until a logging rule enables them.
Q_LOGGING_CATEGORY(lcAssistant, "brimvale.gui.activity", QtInfoMsg)

namespace {
// Keys of the maps in _assistantMessages, shared by the code that appends messages and by
// Assistant::history, which reads them back.
const QString roleKey = QStringLiteral("role");
const QString textKey = QStringLiteral("text");

// A missing or wrongly typed level turns into an empty object, so a malformed reply looks like one
// without data and the callers need no checks of their own.
QJsonObject ocsData(const QJsonDocument &json)
{
    return json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
}

bool isSuccess(int statusCode)
{
    return statusCode >= 200 && statusCode < 300;
}

// The first key that holds a string wins, even when that string is empty: {"text": "", "answer":
// "x"} gives "", but {"text": 5, "answer": "x"} gives "x".
QString firstString(const QJsonObject &object, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isString()) {
            return value.toString();
        }
    }
    return QString();
}

qint64 idOf(const QJsonObject &object)
{
    const QJsonValue id = object.value(QStringLiteral("id"));
    return id.isUndefined() ? -1 : qint64(id.toDouble(-1));
}
}

namespace Assistant {

QString taskTypeIdFromResponse(const QJsonDocument &json)
{
    const QJsonObject types = ocsData(json).value(QStringLiteral("types")).toObject();
    const QString chat = QStringLiteral("core:text2text:chat");
    const QString text = QStringLiteral("core:text2text");
    // Only noted, not returned at once: QJsonObject iterates in key order, so the plain text type
    // comes before the chat type, and returning here would hide the preferred one.
    bool haveText = false;
    for (auto it = types.constBegin(); it != types.constEnd(); ++it) {
        if (it.key() == chat) {
            qCDebug(lcAssistant) << "taskTypes: using" << chat << it.value().toObject();
            return chat;
        }
        if (it.key() == text) {
            qCDebug(lcAssistant) << "taskTypes: found" << text << it.value().toObject();
            haveText = true;
        }
    }
    return haveText ? text : QString();
}

qint64 taskIdFromScheduleReply(const QJsonDocument &json)
{
    return idOf(ocsData(json).value(QStringLiteral("task")).toObject());
}

bool taskStillRunning(const QJsonObject &task)
{
    const QJsonValue status = task.value(QStringLiteral("status"));
    // A task without a status counts as running, so the caller goes on polling instead of taking
    // an unfinished task for an answer.
    if (status.isUndefined()) {
        return true;
    }
    qCDebug(lcAssistant) << "Assistant task status:" << status.toString();
    return status.toString() != QLatin1String("STATUS_FAILED") && status.toString() != QLatin1String("STATUS_SUCCESSFUL");
}

QString responseText(const QJsonObject &task)
{
    // Tries the shapes from the outside in: the output "x" itself, then {"output": "x"}, then
    // {"output": {"text": "x"}}, and last {"text": "x"}. An inner object without text falls
    // through to the outer one, and "answer" is accepted in place of "text" in both objects.
    const QJsonValue output = task.value(QStringLiteral("output"));
    if (output.isString()) {
        return output.toString();
    }
    if (!output.isObject()) {
        return QString();
    }
    const QJsonObject outer = output.toObject();
    const QJsonValue inner = outer.value(QStringLiteral("output"));
    if (inner.isString()) {
        return inner.toString();
    }
    if (inner.isObject()) {
        const QString text = firstString(inner.toObject(), {"text", "answer"});
        if (!text.isEmpty()) {
            return text;
        }
    }
    return firstString(outer, {"text", "answer"});
}

QStringList history(const QVariantList &messages)
{
    QStringList entries;
    for (const QVariant &message : messages) {
        const QVariantMap map = message.toMap();
        const QString text = map.value(textKey).toString();
        // A finished task without any text still leaves an assistant message in the list; such
        // entries are not sent back to the server.
        if (text.isEmpty()) {
            continue;
        }
        const QString role = map.value(roleKey).toString() == QLatin1String("assistant") ? QStringLiteral("assistant") : QStringLiteral("human");
        entries.append(QString::fromUtf8(QJsonDocument(QJsonObject {{QStringLiteral("role"), role}, {QStringLiteral("content"), text}})
                                             .toJson(QJsonDocument::Compact)));
    }
    return entries;
}

}

UserAssistant::UserAssistant(AccountStatePtr accountState, QObject *parent)
    : QObject(parent)
    , _accountState(std::move(accountState))
    , _assistantPollTimer(this)
{
    _assistantPollTimer.setObjectName(QStringLiteral("assistantPollTimer"));
    _assistantPollTimer.setInterval(pollInterval);
    // The timer repeats by itself, so whoever ends a request has to stop it.
    _assistantPollTimer.setSingleShot(false);
    connect(&_assistantPollTimer, &QTimer::timeout, this, &UserAssistant::slotAssistantPoll);
}

UserAssistant::~UserAssistant() = default;

bool UserAssistant::isAssistantEnabled() const
{
    return _accountState && _accountState->account() && _accountState->account()->capabilities().bvAssistantEnabled();
}

void UserAssistant::setError(const QString &text)
{
    _assistantError = text;
    Q_EMIT assistantErrorChanged();
}

void UserAssistant::setResponse(const QString &text)
{
    _assistantResponse = text;
    Q_EMIT assistantResponseChanged();
}

void UserAssistant::setRequestInProgress(bool inProgress)
{
    _assistantRequestInProgress = inProgress;
    Q_EMIT assistantRequestInProgressChanged();
}

void UserAssistant::submitAssistantQuestion(const QString &question)
{
    const QString trimmed = question.trimmed();
    if (trimmed.isEmpty()) {
        return;
    }
    if (!isAssistantEnabled()) {
        setError(tr("Assistant is not available for this account."));
        return;
    }
    // A second question would overwrite the task id and poll count of the running one, so it is
    // refused with an error and the running request goes on.
    if (_assistantRequestInProgress) {
        setError(tr("Assistant is already processing a request."));
        return;
    }
    // Created on the first question and then reused. The connections are made together with the
    // object, so each reply reaches its slot once however many questions follow.
    if (!_assistantConnector) {
        _assistantConnector = new OcsAssistantConnector(_accountState->account(), this);
        connect(_assistantConnector, &OcsAssistantConnector::taskTypesFetched, this, &UserAssistant::slotAssistantTaskTypesFetched);
        connect(_assistantConnector, &OcsAssistantConnector::tasksFetched, this, &UserAssistant::slotAssistantTasksFetched);
        connect(_assistantConnector, &OcsAssistantConnector::taskScheduled, this, &UserAssistant::slotAssistantTaskScheduled);
        connect(_assistantConnector, &OcsAssistantConnector::taskDeleted, this, &UserAssistant::slotAssistantTaskDeleted);
        connect(_assistantConnector, &OcsAssistantConnector::requestError, this, &UserAssistant::slotAssistantRequestError);
    }
    // Taken before the new question is appended, so it holds the earlier messages only;
    // scheduleTask gets the question as an argument of its own.
    const QStringList history = Assistant::history(_assistantMessages);

    _assistantQuestion = trimmed;
    Q_EMIT assistantQuestionChanged();
    setError(QString());
    setResponse(tr("Sending your request\u00A0\u2026"));
    _assistantMessages.append(QVariantMap {{roleKey, QStringLiteral("user")}, {textKey, trimmed}});
    Q_EMIT assistantMessagesChanged();
    setRequestInProgress(true);
    _assistantPollCount = 0;
    _assistantTaskId = -1;

    // The type found for the first question is kept for later ones. While it is empty, scheduling
    // has to wait for slotAssistantTaskTypesFetched, which reads the question back from
    // _assistantQuestion.
    if (_assistantTaskType.isEmpty()) {
        _assistantConnector->fetchTaskTypes();
    } else {
        _assistantConnector->scheduleTask(trimmed, _assistantTaskType, history, QStringLiteral("assistant"), QString());
    }
}

void UserAssistant::slotAssistantTaskTypesFetched(const QJsonDocument &json, int statusCode)
{
    if (!isSuccess(statusCode)) {
        slotAssistantRequestError(QStringLiteral("taskTypes"), statusCode);
        return;
    }
    _assistantTaskType = Assistant::taskTypeIdFromResponse(json);
    // Without a type nothing can be scheduled. The member stays empty, so the next question asks
    // the server for the types again.
    if (_assistantTaskType.isEmpty()) {
        setError(tr("No supported assistant task types were returned."));
        setRequestInProgress(false);
        return;
    }
    // The messages end with the question just asked.
    _assistantConnector->scheduleTask(_assistantQuestion, _assistantTaskType, Assistant::history(_assistantMessages),
        QStringLiteral("assistant"), QString());
}

void UserAssistant::slotAssistantTaskScheduled(const QJsonDocument &json, int statusCode)
{
    if (!isSuccess(statusCode)) {
        slotAssistantRequestError(QStringLiteral("schedule"), statusCode);
        return;
    }
    _assistantTaskId = Assistant::taskIdFromScheduleReply(json);
    setResponse(tr("Waiting for the assistant response\u2026"));
    // The count starts over here, so the full number of polls is available from the moment the
    // task exists, however long the earlier requests took.
    _assistantPollCount = 0;
    if (!_assistantPollTimer.isActive()) {
        _assistantPollTimer.start();
    }
}

void UserAssistant::slotAssistantPoll()
{
    if (!_assistantConnector || _assistantTaskType.isEmpty()) {
        _assistantPollTimer.stop();
        return;
    }
    // With 60 polls at 2 second intervals the last fetch goes out after about 120 seconds; the
    // next tick finds the limit reached, stops the timer and ends the request.
    if (_assistantPollCount < _assistantMaxPolls) {
        ++_assistantPollCount;
        _assistantConnector->fetchTasks(_assistantTaskType);
        return;
    }
    _assistantPollTimer.stop();
    setRequestInProgress(false);
    if (_assistantResponse.isEmpty()) {
        setResponse(tr("No response yet. Please try again later."));
    }
}

void UserAssistant::slotAssistantTasksFetched(const QJsonDocument &json, int statusCode)
{
    if (!isSuccess(statusCode)) {
        slotAssistantRequestError(QStringLiteral("tasks"), statusCode);
        return;
    }
    const QJsonArray tasks = ocsData(json).value(QStringLiteral("tasks")).toArray();
    bool answered = false;
    qint64 answerId = -1;
    QString answer;
    for (const QJsonValue &value : tasks) {
        const QJsonObject task = value.toObject();
        const qint64 id = idOf(task);
        // The server's list can hold other tasks of this type, so once the id is known only that
        // task is looked at.
        if (_assistantTaskId > 0 && id != _assistantTaskId) {
            continue;
        }
        answer = Assistant::responseText(task);
        if (!Assistant::taskStillRunning(task)) {
            answered = true;
            answerId = id;
            break;
        }
    }
    if (!answered || answerId == -1) {
        if (!_assistantPollTimer.isActive()) {
            _assistantPollCount = 0;
            _assistantPollTimer.start();
        }
        return;
    }
    _assistantPollTimer.stop();
    setResponse(answer);
    _assistantMessages.append(QVariantMap {{roleKey, QStringLiteral("assistant")}, {textKey, answer}});
    Q_EMIT assistantMessagesChanged();
    // The answer is part of the messages by now, so the response text, which also serves for
    // progress notes, is emptied.
    setResponse(QString());
    setRequestInProgress(false);
    if (answerId > 0) {
        _assistantConnector->deleteTask(answerId);
    }
}

void UserAssistant::slotAssistantTaskDeleted(int statusCode)
{
    if (!isSuccess(statusCode)) {
        slotAssistantRequestError(QStringLiteral("deleteTask"), statusCode);
    }
}

// Serves both the connector's requestError signal and the slots above that find a bad status. The
// question stays in the conversation, and a new one can be submitted right away.
void UserAssistant::slotAssistantRequestError(const QString &context, int statusCode)
{
    _assistantPollTimer.stop();
    setRequestInProgress(false);
    setError(tr("Assistant request failed (%1).").arg(statusCode));
    qCWarning(lcAssistant) << "Assistant request error:" << context << statusCode;
}

void UserAssistant::clearAssistantResponse()
{
    const bool anything = !_assistantResponse.isEmpty() || !_assistantError.isEmpty() || !_assistantQuestion.isEmpty()
        || !_assistantMessages.isEmpty();
    _assistantPollTimer.stop();
    // Set aside because the member is reset before the signals go out, while the id is still
    // needed at the end to delete the task on the server.
    const qint64 taskId = _assistantTaskId;
    _assistantTaskId = -1;
    if (_assistantRequestInProgress) {
        setRequestInProgress(false);
    }
    if (anything) {
        // All four members are emptied before the first of these signals, so a listener that reads
        // several of them sees one consistent, empty conversation.
        _assistantQuestion.clear();
        _assistantResponse.clear();
        _assistantError.clear();
        _assistantMessages.clear();
        Q_EMIT assistantQuestionChanged();
        Q_EMIT assistantResponseChanged();
        Q_EMIT assistantErrorChanged();
        Q_EMIT assistantMessagesChanged();
    }
    if (_assistantConnector && taskId > 0) {
        _assistantConnector->deleteTask(taskId);
    }
}

}
