#pragma once
// A chat reply to a message of a conversation, sent from the reply field
// under a chat notification; reports the text the server stored.

#include <QtCore/QObject>
#include <QtCore/QPointer>

namespace FRW {

class AccountState;
class JsonApiJob;

class ParloReply : public QObject
{
    Q_OBJECT
public:
    static constexpr char chatPathPrefix[] = "ocs/v2.php/apps/vesk/api/v1/chat/";

    explicit ParloReply(AccountState *accountState, QObject *parent = nullptr);

    // Posts message as a reply to replyTo; the object deletes itself after
    // the answer. A token that cannot be one path segment sends nothing and
    // reports an empty text.
    void sendReplyMessage(const QString &conversationToken, const QString &message, const QString &replyTo);

signals:
    void replyMessageSent(const QString &message);

private:
    void onReply(const QJsonDocument &json, int statusCode);

    QPointer<AccountState> _accountState;
    QPointer<JsonApiJob> _job;
};

}
