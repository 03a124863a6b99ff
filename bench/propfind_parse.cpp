// Reading PROPFIND answers: the listing parser with its quick multistatus
// reader against the same parser on the XML stream reader alone, on the
// development server's own answers (in process), side by side in one run.
//
//   bench_propfind_parse [files] [rounds] [quick|stream|both]
//
// The tree: <files> small files in folders of 100, as bench/small_files_10k.sh
// makes it. Two answers: one folder of 100 files (depth 1, as discovery lists
// every folder) and the whole tree (depth infinity, as the listing after an
// upload). Each entry is also read into a RemoteInfo, as discovery does.
// Prints the best time per entry of each reader; "quick" or "stream" alone
// runs that reader only (for instruction counts: perf stat, callgrind).
#include "libsync/network/davnamespaces.h"
#include "libsync/network/lscoljob.h"

#include "devserver/server.h"
#include "devserver/servermodel.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

#include <cstdio>

using namespace FRW;

namespace {

QByteArray answer(DevServer::Server &server, const QString &path, const QByteArray &depth)
{
    QList<QByteArray> properties = LsColJob::defaultProperties(LsColJob::ChildFolder, AccountPtr());
    properties << QByteArray(DavNamespaces::ferrow) + ":share-types";
    DevServer::Request request;
    request.method = "PROPFIND";
    request.rawPath = QUrl::toPercentEncoding(QStringLiteral("/remote.php/dav/files/bench/") + path, "/");
    request.host = "127.0.0.1:1";
    request.headers = {{"Authorization", "Basic " + QByteArray("bench:bench-secret").toBase64()}, {"Depth", depth}};
    request.body = LsColJob::propfindBody(properties);
    return server.handle(request, "inprocess").body;
}

// Reads the answer in pieces of 64 KiB, as a reply arrives; returns the entries.
Q_NEVER_INLINE int readOnce(const QByteArray &body, const QString &expected, bool quick)
{
    LsColXMLParser parser;
    parser.setFastScanning(quick);
    int entries = 0;
    qint64 sizes = 0;
    QObject::connect(&parser, &LsColXMLParser::directoryListingIterated, [&](const QString &, const QMap<QString, QString> &props) {
        RemoteInfo info;
        LsColJob::propertyMapToRemoteInfo(props, RemotePermissions::MountedPermissionAlgorithm::ByMountRootProperty, info);
        sizes += info.size;
        ++entries;
    });
    QHash<QString, ExtraFolderInfo> extra;
    parser.begin(&extra, expected);
    constexpr qsizetype piece = 64 * 1024;
    for (qsizetype at = 0; at < body.size(); at += piece) {
        if (!parser.addData(body.mid(at, piece))) {
            return -1;
        }
    }
    return parser.finish() && (!quick || parser.readQuickly()) ? entries : -1;
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const QByteArray which = argc > 3 ? QByteArray(argv[3]) : QByteArray("both");

    DevServer::ServerModel model;
    DevServer::Server server(&model);
    const QString user = QStringLiteral("bench");
    model.addUser(user, QStringLiteral("bench-secret"));
    for (int i = 0; i < files; ++i) {
        const QString folder = QStringLiteral("folder%1").arg(i / 100, 4, 10, QLatin1Char('0'));
        if (i % 100 == 0) {
            model.mkdir(user, folder);
        }
        model.putFile(user, folder + QStringLiteral("/file%1.bin").arg(i, 6, 10, QLatin1Char('0')), QByteArray(i % 4096, 'x'), 1700000000 + i);
    }
    const QString base = QStringLiteral("/remote.php/dav/files/bench");
    const struct
    {
        const char *name;
        QByteArray body;
        QString expected;
    } answers[] = {
        {"folder of 100, depth 1", answer(server, QStringLiteral("folder0000"), "1"), base + QStringLiteral("/folder0000")},
        {"whole tree, depth infinity", answer(server, QString(), "infinity"), base},
    };

    qint64 total = 0;
    for (const auto &a : answers) {
        const int perRound = std::max(1, 20000 / std::max(1, int(a.body.size() / 1000)));
        std::printf("%s: %lld bytes\n", a.name, qlonglong(a.body.size()));
        for (const bool quick : {true, false}) {
            if ((quick && which == "stream") || (!quick && which == "quick")) {
                continue;
            }
            qint64 best = -1;
            int entries = 0;
            for (int round = 0; round < rounds; ++round) {
                QElapsedTimer timer;
                timer.start();
                const int repeats = a.body.size() > 1000000 ? 1 : perRound;
                for (int r = 0; r < repeats; ++r) {
                    entries = readOnce(a.body, a.expected, quick);
                    total += entries;
                }
                const qint64 ns = timer.nsecsElapsed() / repeats;
                best = best < 0 ? ns : std::min(best, ns);
            }
            if (entries <= 0) {
                std::fprintf(stderr, "the answer was not read\n");
                return 1;
            }
            std::printf("  %-14s %6d entries, best of %d: %8.3f ms, %6.2f us per entry\n", quick ? "quick reader" : "stream reader",
                entries, rounds, best / 1e6, best / 1e3 / entries);
        }
    }
    std::printf("entries read in all: %lld\n", qlonglong(total));
    return 0;
}
