// One large upload and one large download through the client's transfer jobs
// (UploadDevice + PUTFileJob, GETFileJob into a file), timed; run by
// bench/transfer_1gib.sh next to curl against the same server.
//
//   bench_transfer_1gib <server url> <user> <password file> <local file> <remote path> <download target>
//
// The password file's first line is the password (kept off the command line).

#include "libsync/account/account.h"
#include "libsync/propagation/bandwidthmanager.h"
#include "libsync/account/creds/httpcredentials.h"
#include "libsync/propagation/propagatedownload.h"
#include "libsync/propagation/propagateupload.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>

#include <cstdio>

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
    if (args.size() != 7) {
        std::fprintf(stderr, "usage: %s <server url> <user> <password file> <local file> <remote path> <download target>\n", argv[0]);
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
    std::printf("%.3f %.3f\n", upSeconds, downSeconds);
    return 0;
}
