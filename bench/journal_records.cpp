// Writes N file records into a fresh journal in one transaction, then looks
// each one up by path and by inode. Prints one line per phase: "<phase> <ms>".
//
//   bench_journal_records <folder> [count]
#include "common/syncjournaldb.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QLoggingCategory>

#include <cstdio>

using namespace FRW;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [count]\n", argv[0]);
        return 2;
    }
    // Each write logs a line at info level; the figures are for the journal, not the log.
    QLoggingCategory::setFilterRules(QStringLiteral("brimvale.*.info=false"));
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const int count = argc > 2 ? std::atoi(argv[2]) : 100000;
    const QString file = QDir(folder).filePath(QStringLiteral(".sync_bench.db"));
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(file + QLatin1String(suffix));

    auto pathOf = [](int i) -> QByteArray { return QByteArray("folder") + QByteArray::number(i / 100) + "/file" + QByteArray::number(i) + ".txt"; };

    SyncJournalDb db(file);
    if (!db.open())
        return 1;
    QElapsedTimer timer;

    timer.start();
    db.commitIfNeededAndStartNewTransaction(QStringLiteral("bench"));
    SyncJournalFileRecord rec;
    rec._type = ItemTypeFile;
    rec._modtime = 1700000000;
    rec._etag = "5f3c2a1b9e";
    rec._fileSize = 4096;
    rec._remotePerm = RemotePermissions::fromDbValue("GWDNVR");
    rec._checksumHeader = "SHA1:da39a3ee5e6b4b0d3255bfef95601890afd80709";
    for (int i = 0; i < count; ++i) {
        rec._path = pathOf(i);
        rec._inode = quint64(i) + 1;
        rec._fileId = QByteArray::number(i + 1000) + "ocabcdef";
        if (!db.setFileRecord(rec))
            return 1;
    }
    db.commit(QStringLiteral("bench"), false);
    std::printf("write %lld\n", static_cast<long long>(timer.elapsed()));

    timer.restart();
    int found = 0;
    for (int i = 0; i < count; ++i) {
        SyncJournalFileRecord r;
        if (db.getFileRecord(pathOf(i), &r) && r.isValid())
            ++found;
    }
    std::printf("lookup-path %lld\n", static_cast<long long>(timer.elapsed()));

    timer.restart();
    for (int i = 0; i < count; ++i) {
        SyncJournalFileRecord r;
        if (db.getFileRecordByInode(quint64(i) + 1, &r) && r.isValid())
            ++found;
    }
    std::printf("lookup-inode %lld\n", static_cast<long long>(timer.elapsed()));
    db.close();
    return found == 2 * count ? 0 : 1;
}
