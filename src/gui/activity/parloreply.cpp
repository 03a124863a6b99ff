/*
 * Posts one chat reply and reports the text the server returned for it. sendReplyMessage() builds
 * the path and starts the request; onReply() takes the message out of the answer, emits it and
 * schedules the object's deletion, so an object serves a single reply. A reply that can't be sent
 * goes through onReply() too.
 */
#include "gui/activity/parloreply.h"

#include "gui/account/accountstate.h"
#include "gui/activity/encodedpathjsonjob.h"

#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QTimer>

namespace FRW {

Q_LOGGING_CATEGORY(lcParloReply, "brimvale.gui.parloreply", QtInfoMsg)

ParloReply::ParloReply(AccountState *accountState, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
{
}

void ParloReply::sendReplyMessage(const QString &conversationToken, const QString &message, const QString &replyTo)
{
    const QString path = EncodedPathJsonJob::pathWithSegment(QLatin1String(chatPathPrefix), conversationToken);
    if (!_accountState || !_accountState->account() || path.isEmpty()) {
        qCWarning(lcParloReply) << "Not sending a chat reply without account or with an unusable conversation token";
        // Delivered on a later event-loop turn, so the caller can still connect to
        // replyMessageSent after this call returns.
        QTimer::singleShot(0, this, [this] { onReply(QJsonDocument(), 0); });
        return;
    }
    auto *job = new EncodedPathJsonJob(_accountState->account(), path, this);
    _job = job;
    connect(job, &JsonApiJob::jsonReceived, this, &ParloReply::onReply);
    job->setQueryItems({{QStringLiteral("message"), message}, {QStringLiteral("replyTo"), replyTo}});
    job->setVerb(SimpleApiJob::Verb::Post);
    job->start();
}

void ParloReply::onReply(const QJsonDocument &json, int statusCode)
{
    if (statusCode != 200) {
        qCWarning(lcParloReply) << "Status code" << statusCode;
    }
    // A missing level turns into an empty object and finally an empty string, so an error answer
    // without this path still emits the signal.
    const QString message = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject().value(QStringLiteral("message")).toString();
    emit replyMessageSent(message);
    deleteLater();
}

}
