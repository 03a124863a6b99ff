#pragma once
// One action of a server notification: the action's method sent to the
// action's link, reporting the reply text and the OCS status code in it.

#include "libsync/network/abstractnetworkjob.h"

#include <QtCore/QUrl>

namespace FRW {

class NotificationConfirmJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit NotificationConfirmJob(const AccountPtr &account);

    void setLinkAndVerb(const QUrl &link, const QByteArray &verb);

    // Whether a link may carry the account's credentials: an http or https
    // URL of the account's own origin. Anything else (another host, "file:",
    // which the network layer would read or overwrite) is refused.
    static bool isAllowedLink(const QUrl &link, const Account &account);
    // The OCS status code of an XML reply; 0 for JSON or without one.
    static int statusCodeOf(const QString &replyText);

    // A refused link sends nothing: the job reports jobFinished with code 0
    // on the next event-loop turn and deletes itself, so that its caller can
    // count it down.
    void start() override;

signals:
    void jobFinished(const QString &reply, int replyCode);

private:
    bool finished() override;

    QByteArray _verb;
    QUrl _link;
};

}
