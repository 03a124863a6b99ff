/*
 * Keeps an account's cookies in memory and moves the lasting ones to and from a file. Saving and
 * restoring both pass the cookies through removeExpired and then through the pair of stream
 * operators, which must agree on the layout. Session cookies therefore live only as long as the
 * jar, or until clearSessionCookies is called.
 */
#include "libsync/account/cookiejar.h"

#include <QtCore/QDataStream>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcCookieJar, "brimvale.sync.cookiejar", QtInfoMsg)

namespace {
    const quint32 JAR_VERSION = 23;
}

// Writes the version, the count and then each cookie as a length-prefixed byte array. Two cookies
// of 50 and 70 bytes take 4 + 4 + 54 + 74 = 136 bytes. A change to this layout needs a new
// JAR_VERSION and a matching reader.
QDataStream &operator<<(QDataStream &stream, const QList<QNetworkCookie> &list)
{
    stream << JAR_VERSION;
    stream << quint32(list.size());
    for (const auto &cookie : list) {
        stream << cookie.toRawForm(QNetworkCookie::Full);
    }
    return stream;
}

QDataStream &operator>>(QDataStream &stream, QList<QNetworkCookie> &list)
{
    list.clear();

    quint32 version = 0;
    stream >> version;
    // Data with another version number is not interpreted: the list stays empty and the stream's
    // status is not changed.
    if (version != JAR_VERSION) {
        return stream;
    }

    quint32 count = 0;
    stream >> count;
    for (quint32 i = 0; i < count; ++i) {
        QByteArray value;
        stream >> value;
        const QList<QNetworkCookie> newCookies = QNetworkCookie::parseCookies(value);
        if (newCookies.isEmpty() && !value.isEmpty()) {
            qCWarning(lcCookieJar) << "CookieJar: Unable to parse saved cookie:" << value;
        }
        list.append(newCookies);
        // Ends the loop when the data runs out before the stored count is reached, so a count that
        // is too high does not keep it spinning.
        if (stream.atEnd()) {
            break;
        }
    }
    return stream;
}

CookieJar::CookieJar(QObject *parent)
    : QNetworkCookieJar(parent)
{
}

CookieJar::~CookieJar() = default;

bool CookieJar::setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url)
{
    // The base class returns true when it accepted at least one cookie. The signal then carries
    // the whole list received, which may include cookies it rejected.
    if (QNetworkCookieJar::setCookiesFromUrl(cookieList, url)) {
        emit newCookiesForUrl(cookieList, url);
        return true;
    }
    return false;
}

QList<QNetworkCookie> CookieJar::cookiesForUrl(const QUrl &url) const
{
    return QNetworkCookieJar::cookiesForUrl(url);
}

void CookieJar::clearSessionCookies()
{
    // Expired cookies go as well as session cookies, because the filter drops both.
    setAllCookies(removeExpired(allCookies()));
}

bool CookieJar::save(const QString &fileName)
{
    const QFileInfo info(fileName);
    // QFile creates the file but not its directory. If the directory cannot be made, open() fails
    // below and save returns false.
    if (!info.dir().exists()) {
        info.dir().mkpath(QStringLiteral("."));
    }

    qCDebug(lcCookieJar) << fileName;
    QFile file(fileName);
    // Cookies are secrets: the file is for its owner only, from its creation on.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        return false;
    }
    // The permissions given to open() apply only to a newly created file; this call covers one
    // that already existed.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QDataStream stream(&file);
    stream << removeExpired(allCookies());
    file.close();
    // Checked after close(), because buffered bytes may be written only then.
    return file.error() == QFileDevice::NoError && stream.status() == QDataStream::Ok;
}

bool CookieJar::restore(const QString &fileName)
{
    const QFileInfo info(fileName);
    if (!info.exists()) {
        return false;
    }

    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    QDataStream stream(&file);
    QList<QNetworkCookie> list;
    stream >> list;
    // Replaces the jar's content even when the list read is empty. The true returned below means
    // that the file could be opened, not that it held cookies.
    setAllCookies(removeExpired(list));
    file.close();
    return true;
}

QList<QNetworkCookie> CookieJar::removeExpired(const QList<QNetworkCookie> &cookies)
{
    QList<QNetworkCookie> updatedList;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const auto &cookie : cookies) {
        // A session cookie has no expiry date to compare, so it is ruled out first. A cookie that
        // expires exactly now is dropped too.
        if (!cookie.isSessionCookie() && cookie.expirationDate() > now) {
            updatedList << cookie;
        }
    }
    return updatedList;
}

}
