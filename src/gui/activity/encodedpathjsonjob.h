#pragma once
// An OCS JSON request whose path is given already percent-encoded, so that a
// value taken from the server (a conversation token) stays one segment on the
// wire instead of being decoded into several.

#include "libsync/network/ocsjobs.h"

namespace FRW {

class EncodedPathJsonJob : public JsonApiJob
{
    Q_OBJECT
public:
    // encodedPath is relative to the account URL and already encoded.
    EncodedPathJsonJob(const AccountPtr &account, const QString &encodedPath, QObject *parent = nullptr);

    // The path for a prefix and one value as a single encoded segment; empty
    // for an empty value or "." and "..", which stay path steps even encoded.
    static QString pathWithSegment(const QString &prefix, const QString &segment);

    // Query items as plain text, each encoded whole when sent ("format" =
    // "json" follows them).
    void setQueryItems(const QList<QPair<QString, QString>> &items) { _queryItems = items; }

public slots:
    void start() override;

private:
    QString _encodedPath;
    QList<QPair<QString, QString>> _queryItems;
};

}
