/*
 * Sends one HTTP request for a notification action and reports the reply text together with the
 * status code found in it. The caller sets link and verb before start(), which sends only a link
 * that passes isAllowedLink(). An answer comes back through finished(), while a refused link skips
 * the network and ends through a timer, so both paths report through jobFinished.
 */
#include "gui/activity/notificationconfirmjob.h"

#include "libsync/account/account.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>

namespace FRW {

Q_LOGGING_CATEGORY(lcNotificationsJob, "brimvale.gui.notifications", QtInfoMsg)

NotificationConfirmJob::NotificationConfirmJob(const AccountPtr &account)
    : AbstractNetworkJob(account, QString())
{
    setIgnoreCredentialFailure(true);
}

void NotificationConfirmJob::setLinkAndVerb(const QUrl &link, const QByteArray &verb)
{
    _link = link;
    _verb = verb;
}

bool NotificationConfirmJob::isAllowedLink(const QUrl &link, const Account &account)
{
    const QString scheme = link.scheme().toLower();
    return link.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && account.isOwnOrigin(link);
}

int NotificationConfirmJob::statusCodeOf(const QString &replyText)
{
    static const QRegularExpression pattern(QStringLiteral("<statuscode>(\\d+)</statuscode>"));
    // The XML declaration must appear exactly like this, so a JSON reply that merely quotes such
    // an element gives 0. In an XML reply a statuscode element holding 200 gives 200; digits too
    // large for an int give 0 as well, because toInt() fails.
    if (!replyText.contains(QLatin1String("<?xml version=\"1.0\"?>"))) {
        return 0;
    }
    const auto match = pattern.match(replyText);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

void NotificationConfirmJob::start()
{
    if (!_link.isValid()) {
        qCWarning(lcNotificationsJob) << "Attempt to trigger invalid URL: " << _link.toString();
    } else if (!isAllowedLink(_link, *account())) {
        // User name and password are stripped from the link, so they don't end up in the log.
        qCWarning(lcNotificationsJob) << "Refusing a notification action outside the account's server:" << _link.toString(QUrl::RemoveUserInfo);
    } else {
        QNetworkRequest request;
        request.setRawHeader("Ocs-APIREQUEST", "true");
        request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
        sendRequest(_verb, _link, request);
        AbstractNetworkJob::start();
        return;
    }
    // Nothing was sent: end at once, so that nobody waits for an answer.
    QTimer::singleShot(0, this, [this] {
        emit jobFinished(QString(), 0);
        deleteLater();
    });
}

bool NotificationConfirmJob::finished()
{
    const QString replyText = QString::fromUtf8(reply()->readAll());
    emit jobFinished(replyText, statusCodeOf(replyText));
    return true;
}

}
