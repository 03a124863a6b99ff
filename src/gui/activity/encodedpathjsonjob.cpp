#include "gui/activity/encodedpathjsonjob.h"

#include "libsync/account/account.h"

#include <QtCore/QBuffer>


namespace FRW {

EncodedPathJsonJob::EncodedPathJsonJob(const AccountPtr &account, const QString &encodedPath, QObject *parent)
    : JsonApiJob(account, encodedPath, parent)
    , _encodedPath(encodedPath)
{
}

QString EncodedPathJsonJob::pathWithSegment(const QString &prefix, const QString &segment)
{
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) {
        return QString();
    }
    return prefix + QString::fromLatin1(QUrl::toPercentEncoding(segment));
}

void EncodedPathJsonJob::start()
{
    request().setRawHeader("OCS-APIREQUEST", "true");
    QUrl url = account()->url();
    QString base = url.path(QUrl::FullyEncoded);
    if (!base.endsWith(QLatin1Char('/'))) {
        base += QLatin1Char('/');
    }
    url.setPath(base + _encodedPath, QUrl::StrictMode);
    // Every value fully encoded: "&", "=", "+" and spaces arrive as they were.
    QStringList items;
    for (const auto &item : std::as_const(_queryItems)) {
        items.append(QString::fromLatin1(QUrl::toPercentEncoding(item.first) + '=' + QUrl::toPercentEncoding(item.second)));
    }
    items.append(QStringLiteral("format=json"));
    url.setQuery(items.join(QLatin1Char('&')));
    if (body().isEmpty() && verbToString() == "POST") {
        // Qt drops the query of a POST sent without a body device: an empty
        // body keeps the values in the URL, where the server reads them.
        auto *empty = new QBuffer(this);
        empty->open(QIODevice::ReadOnly);
        sendRequest(verbToString(), url, request(), static_cast<QIODevice *>(empty));
    } else if (body().isEmpty()) {
        sendRequest(verbToString(), url, request());
    } else {
        sendRequest(verbToString(), url, request(), body());
    }
    AbstractNetworkJob::start();
}

}
