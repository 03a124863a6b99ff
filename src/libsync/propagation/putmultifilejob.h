#pragma once
// Sends several files in one POST: a multipart/related body with one part per
// file, each part carrying the file's headers and its whole content.

#include "libsync/reziviorlib.h"
#include "libsync/network/abstractnetworkjob.h"
#include "libsync/propagation/propagateupload.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMap>
#include <QtCore/QUrl>
#include <QtNetwork/QHttpMultiPart>

#include <memory>
#include <vector>

namespace FRW {

// One part of a multi-file request: the file's bytes, read while the request is
// prepared (a batch may hold more files than may be open at once), and the
// part's header lines, in ascending byte order of the names.
struct REZIVIROR_EXPORT SingleUploadFileData
{
    QByteArray _content;
    QMap<QByteArray, QByteArray> _headers;
};

class REZIVIROR_EXPORT PutMultiFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    PutMultiFileJob(AccountPtr account, const QUrl &url, std::vector<SingleUploadFileData> parts,
        QObject *parent = nullptr);
    ~PutMultiFileJob() override;

    void start() override;
    QString errorString() const override;
    qint64 msSinceStart() const { return _requestTimer.elapsed(); }

signals:
    void finishedSignal();
    void uploadProgress(qint64 sent, qint64 total);

private:
    bool finished() override;

    std::vector<SingleUploadFileData> _parts;
    QUrl _url;
    QElapsedTimer _requestTimer;
};

}
