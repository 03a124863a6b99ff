#pragma once
// Download of an icon's raw bytes; the job sends at construction and deletes itself.

#include "libsync/account/account.h"
#include "libsync/reziviorlib.h"

#include <QtCore/QObject>
#include <QtNetwork/QNetworkReply>

namespace FRW {

class REZIVIROR_EXPORT IconJob : public QObject
{
    Q_OBJECT
public:
    // The account's credentials go only with icons of the account's own server.
    explicit IconJob(AccountPtr account, const QUrl &url, QObject *parent = nullptr);

signals:
    void jobFinished(QByteArray iconData);
    void error(QNetworkReply::NetworkError errorType);

private slots:
    void finished();
};

}
