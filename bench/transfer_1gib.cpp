// One large upload and one large download through the client's transfer jobs
// (UploadDevice + PUTFileJob, GETFileJob into a file), then the same file in
// chunks side by side into an upload folder joined by a MOVE (the requests of
// the sync driver's chunked upload, without its checksum and journal), timed;
// run by bench/transfer_1gib.sh next to curl against the same server. The
// single PUT's file is deleted before the chunked upload.
//
//   bench_transfer_1gib <server url> <user> <password file> <local file> <remote path> <download target> [chunks side by side]
//
// Prints the seconds of the upload, the download and the chunked upload;
// with BENCH_UPLOAD_ONLY=1 only the upload is sent and timed.
// The password file's first line is the password (kept off the command line).

#include "libsync/account/account.h"
#include "libsync/propagation/bandwidthmanager.h"
#include "libsync/account/creds/httpcredentials.h"
#include "libsync/network/networkjobs.h"
#include "libsync/network/simplefilejob.h"
#include "libsync/propagation/propagatedownload.h"
#include "libsync/propagation/propagateremotemove.h"
#include "libsync/propagation/propagateupload.h"
#include "common/utility.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>

#include <cstdio>
#include <functional>

using namespace FRW;

namespace {
class NoPromptCredentials : public HttpCredentials
{
public:
    using HttpCredentials::HttpCredentials;
    void askFromUser() override { emit asked(); }
};
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("brimvale.*=false\n*.info=false\n*.debug=false"));
    const QStringList args = app.arguments();
    if (args.size() != 7 && args.size() != 8) {
        std::fprintf(stderr, "usage: %s <server url> <user> <password file> <local file> <remote path> <download target> [chunks side by side]\n", argv[0]);
        return 2;
    }
    AccountPtr account = Account::create();
    account->setUrl(QUrl(args[1]));
    account->setDavUser(args[2]);
    QFile passwordFile(args[3]);
    if (!passwordFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read the password file %s\n", qPrintable(args[3]));
        return 2;
    }
    const QString password = QString::fromUtf8(passwordFile.readLine()).trimmed();
    account->setCredentials(new NoPromptCredentials(args[2], password));
    AbstractNetworkJob::httpTimeout = 600;
    BandwidthManager bandwidth([] { return qint64(0); }, [] { return qint64(0); });

    const QString localFile = args[4];
    const qint64 size = QFile(localFile).size();

    QElapsedTimer timer;
    timer.start();
    auto *device = new UploadDevice(localFile, 0, size, &bandwidth);
    if (!device->open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(localFile));
        return 1;
    }
    auto *put = new PUTFileJob(account, args[5], device,
        {{"Content-Type", "application/octet-stream"}, {"X-FR-Mtime", "1700000000"}}, 0);
    int putStatus = 0;
    QEventLoop loop;
    QObject::connect(put, &PUTFileJob::finishedSignal, &loop, [&] {
        putStatus = put->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        loop.quit();
    });
    put->start();
    loop.exec();
    const double upSeconds = timer.nsecsElapsed() / 1e9;
    if (putStatus / 100 != 2) {
        std::fprintf(stderr, "upload failed with HTTP %d\n", putStatus);
        return 1;
    }
    // The single PUT alone, for A/B rounds of servers or clients against each other.
    if (qEnvironmentVariableIntValue("BENCH_UPLOAD_ONLY") == 1) {
        std::printf("%.3f\n", upSeconds);
        return 0;
    }

    QFile target(args[6]);
    if (!target.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(args[6]));
        return 1;
    }
    timer.restart();
    auto *get = new GETFileJob(account, args[5], &target, {}, {}, 0);
    get->setBandwidthManager(&bandwidth);
    get->setDecompressionThresholdBase(size);
    bool getOk = false;
    QObject::connect(get, &GETFileJob::finishedSignal, &loop, [&] {
        getOk = get->reply()->error() == QNetworkReply::NoError && get->errorStatus() == SyncFileItem::NoStatus;
        loop.quit();
    });
    get->start();
    loop.exec();
    target.close();
    const double downSeconds = timer.nsecsElapsed() / 1e9;
    if (!getOk || target.size() != size) {
        std::fprintf(stderr, "download failed (%lld of %lld bytes)\n", qint64(target.size()), size);
        return 1;
    }

    // The development server keeps files in memory, and a gigabyte it still
    // holds makes the next upload's body land in memory the kernel must first
    // clear: the single PUT's copy goes (untimed) before the chunked upload, so
    // that upload meets the server as the script's other uploads do.
    int deleteStatus = 0;
    auto *remove = new DeleteJob(account, args[5], {});
    QObject::connect(remove, &DeleteJob::finishedSignal, &loop, [&](QNetworkReply *reply) {
        deleteStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        loop.quit();
    });
    remove->start();
    loop.exec();
    if (deleteStatus / 100 != 2) {
        std::fprintf(stderr, "deleting the uploaded file failed with HTTP %d\n", deleteStatus);
        return 1;
    }

    // The chunked upload: chunk sizes as the driver picks them for a server that
    // takes `parallel` chunks at once (100 MiB at most, eight rounds, 5 MB at least).
    const int parallel = args.size() == 8 ? qMax(1, args[7].toInt()) : 5;
    const qint64 pieces = qint64(parallel) * 8;
    const qint64 chunkSize = parallel > 1 ? qMin<qint64>(104857600, qMax<qint64>(5000000, (size + pieces - 1) / pieces)) : 104857600;
    const QUrl folder = Utility::concatUrlPath(account->url(), QStringLiteral("remote.php/dav/uploads/") + args[2] + QStringLiteral("/bench-chunked"));
    const QString destinationPath = QDir::cleanPath(account->davUrl().path() + QLatin1Char('/') + args[5] + QStringLiteral(".chunked"));
    const QByteArray destinationHeader = Utility::concatUrlPath(account->davUrl(), args[5] + QStringLiteral(".chunked")).toEncoded();
    timer.restart();
    bool chunkedOk = true;
    auto *mkcol = new MkColJob(account, folder, {{"FR-Total-Length", QByteArray::number(size)}, {"Destination", destinationHeader}});
    QObject::connect(mkcol, &MkColJob::finishedWithoutError, &loop, &QEventLoop::quit);
    QObject::connect(mkcol, &MkColJob::finishedWithError, &loop, [&] {
        chunkedOk = false;
        loop.quit();
    });
    mkcol->start();
    loop.exec();
    qint64 sent = 0;
    int running = 0;
    int number = 0;
    std::function<void()> startChunks = [&] {
        while (chunkedOk && running < parallel && sent < size) {
            const qint64 length = qMin(chunkSize, size - sent);
            auto *chunk = new UploadDevice(localFile, sent, length, &bandwidth);
            if (!chunk->open(QIODevice::ReadOnly)) {
                chunkedOk = false;
                break;
            }
            const QUrl url = Utility::concatUrlPath(folder, QStringLiteral("%1").arg(++number, 5, 10, QLatin1Char('0')));
            auto *job = new PUTFileJob(account, url, chunk,
                {{"FR-Chunk-Offset", QByteArray::number(sent)}, {"Destination", destinationHeader}, {"FR-Total-Length", QByteArray::number(size)}}, number);
            sent += length;
            ++running;
            QObject::connect(job, &PUTFileJob::finishedSignal, &loop, [&, job] {
                --running;
                if (job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() / 100 != 2) {
                    chunkedOk = false;
                }
                startChunks();
                if (running == 0) {
                    loop.quit();
                }
            });
            job->start();
        }
    };
    startChunks();
    if (running > 0) {
        loop.exec();
    }
    int moveStatus = 0;
    if (chunkedOk) {
        auto *move = new MoveJob(account, Utility::concatUrlPath(folder, QStringLiteral(".file")), destinationPath,
            {{"FR-Total-Length", QByteArray::number(size)}, {"X-FR-Mtime", "1700000000"}, {"Overwrite", "T"}});
        QObject::connect(move, &MoveJob::finishedSignal, &loop, [&] {
            moveStatus = move->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            loop.quit();
        });
        move->start();
        loop.exec();
    }
    const double chunkedSeconds = timer.nsecsElapsed() / 1e9;
    if (!chunkedOk || moveStatus / 100 != 2) {
        std::fprintf(stderr, "chunked upload failed (HTTP %d)\n", moveStatus);
        return 1;
    }
    std::printf("%.3f %.3f %.3f\n", upSeconds, downSeconds, chunkedSeconds);
    return 0;
}
