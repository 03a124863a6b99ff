#pragma once
// The cookie jar of an account's access manager, with its file on disk.

#include "libsync/reziviorlib.h"

#include <QtNetwork/QNetworkCookie>
#include <QtNetwork/QNetworkCookieJar>

namespace FRW {

class REZIVIROR_EXPORT CookieJar : public QNetworkCookieJar
{
    Q_OBJECT

public:
    explicit CookieJar(QObject *parent = nullptr);
    ~CookieJar() override;

    bool setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url) override;
    QList<QNetworkCookie> cookiesForUrl(const QUrl &url) const override;

    using QNetworkCookieJar::allCookies;
    using QNetworkCookieJar::setAllCookies;

    void clearSessionCookies();

    // Replaces the cookies by the persistent, unexpired ones of the file.
    bool restore(const QString &fileName);
    // Writes the persistent, unexpired cookies; the file is readable by its owner only.
    bool save(const QString &fileName);

signals:
    void newCookiesForUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url);

private:
    static QList<QNetworkCookie> removeExpired(const QList<QNetworkCookie> &cookies);
};

}
