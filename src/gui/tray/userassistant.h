#pragma once
// One account's conversation with the server's assistant: a question is
// scheduled as a text task together with the conversation so far, the task is
// polled every 2 seconds (at most 60 times) until it is done, the answer joins
// the conversation and the finished task is deleted on the server. Owned by
// the account's tray user, which shows the conversation to QML.

#include "gui/account/accountstate.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QVariantList>

#include <chrono>

namespace FRW {

class OcsAssistantConnector;

// Steps of the conversation that depend on the server's answers alone.
namespace Assistant {
// "core:text2text:chat" when offered, else "core:text2text", else empty.
QString taskTypeIdFromResponse(const QJsonDocument &json);
// The id of a scheduled task; -1 when the reply carries none.
qint64 taskIdFromScheduleReply(const QJsonDocument &json);
// False once the task has succeeded or failed.
bool taskStillRunning(const QJsonObject &task);
// The answer text of a task's output, in either of its shapes; empty when none.
QString responseText(const QJsonObject &task);
// What is sent along with a question: one compact JSON object per message
// with text, "assistant" for answers and "human" for everything else.
QStringList history(const QVariantList &messages);
}

class UserAssistant : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString assistantQuestion READ assistantQuestion NOTIFY assistantQuestionChanged)
    Q_PROPERTY(QString assistantResponse READ assistantResponse NOTIFY assistantResponseChanged)
    Q_PROPERTY(QString assistantError READ assistantError NOTIFY assistantErrorChanged)
    Q_PROPERTY(QVariantList assistantMessages READ assistantMessages NOTIFY assistantMessagesChanged)
    Q_PROPERTY(bool assistantRequestInProgress READ assistantRequestInProgress NOTIFY assistantRequestInProgressChanged)

public:
    static constexpr std::chrono::milliseconds pollInterval {2000};
    static constexpr int maxPolls = 60;

    explicit UserAssistant(AccountStatePtr accountState, QObject *parent = nullptr);
    ~UserAssistant() override;

    bool isAssistantEnabled() const;

    QString assistantQuestion() const { return _assistantQuestion; }
    QString assistantResponse() const { return _assistantResponse; }
    QString assistantError() const { return _assistantError; }
    QVariantList assistantMessages() const { return _assistantMessages; }
    bool assistantRequestInProgress() const { return _assistantRequestInProgress; }

    Q_INVOKABLE void submitAssistantQuestion(const QString &question);
    Q_INVOKABLE void clearAssistantResponse();

Q_SIGNALS:
    void assistantQuestionChanged();
    void assistantResponseChanged();
    void assistantErrorChanged();
    void assistantMessagesChanged();
    void assistantRequestInProgressChanged();

private Q_SLOTS:
    void slotAssistantPoll();
    void slotAssistantTaskTypesFetched(const QJsonDocument &json, int statusCode);
    void slotAssistantTasksFetched(const QJsonDocument &json, int statusCode);
    void slotAssistantTaskScheduled(const QJsonDocument &json, int statusCode);
    void slotAssistantTaskDeleted(int statusCode);
    void slotAssistantRequestError(const QString &context, int statusCode);

private:
    void setError(const QString &text);
    void setResponse(const QString &text);
    void setRequestInProgress(bool inProgress);
    void schedule();

    AccountStatePtr _accountState;
    QPointer<OcsAssistantConnector> _assistantConnector;
    QTimer _assistantPollTimer;
    int _assistantPollCount = 0;
    int _assistantMaxPolls = maxPolls;
    qint64 _assistantTaskId = -1;
    QString _assistantTaskType;
    QString _assistantQuestion;
    QString _assistantResponse;
    QString _assistantError;
    QVariantList _assistantMessages;
    bool _assistantRequestInProgress = false;
};

}
