// Walks a local tree the way the discovery does: every folder listed with the
// directory reader, every entry judged by the exclude lists' traversal query.
// Prints the time of the listing alone, of listing plus exclude matching as
// the discovery asks for it (the lock test left to the caller), and of the
// full traversal query with its lock test (one more open of every file).
//
//   bench_local_tree_walk <folder> [exclude-list]
#include "lodix/lodix_exclude.h"
#include "lodix/vio/lodix_vio_local_win.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

#include <cstdio>
#include <sys/resource.h>

namespace {

struct Totals
{
    qint64 entries = 0;
    qint64 bytes = 0;
    qint64 excluded = 0;
};

void walk(const QString &root, const QString &relative, ExcludedFiles *excludes, ExcludedFiles::LockTest lockTest, Totals &totals)
{
    const QString folder = relative.isEmpty() ? root : root + QLatin1Char('/') + relative;
    lodix_vio_handle_t *handle = lodix_vio_local_opendir(folder);
    if (!handle)
        return;
    QStringList folders;
    while (auto entry = lodix_vio_local_readdir(handle, nullptr)) {
        ++totals.entries;
        totals.bytes += entry->size;
        const QString name = QString::fromUtf8(entry->path);
        const QString path = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
        if (excludes && excludes->traversalPatternMatch(path, entry->type, lockTest) != LODIX_NOT_EXCLUDED) {
            ++totals.excluded;
            continue;
        }
        if (entry->type == ItemTypeDirectory)
            folders.append(path);
    }
    lodix_vio_local_closedir(handle);
    for (const auto &sub : folders)
        walk(root, sub, excludes, lockTest, totals);
}

}

// CPU time of the process, user and system, in ms.
static qint64 cpuMs()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (qint64(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [exclude-list]\n", argv[0]);
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);

    QElapsedTimer timer;
    timer.start();
    qint64 cpu = cpuMs();
    Totals plain;
    walk(root, QString(), nullptr, ExcludedFiles::LockTest::LeftToCaller, plain);
    std::printf("listing: %lld entries, %lld bytes, %lld ms (cpu %lld ms)\n", plain.entries, plain.bytes, timer.elapsed(), cpuMs() - cpu);

    ExcludedFiles excludes(root + QLatin1Char('/'));
    if (argc > 2)
        excludes.addExcludeFilePath(QString::fromLocal8Bit(argv[2]));
    excludes.reloadExcludeFiles();
    for (const auto lockTest : {ExcludedFiles::LockTest::LeftToCaller, ExcludedFiles::LockTest::Included}) {
        timer.restart();
        cpu = cpuMs();
        Totals judged;
        walk(root, QString(), &excludes, lockTest, judged);
        std::printf("listing + exclude matching%s: %lld entries, %lld excluded, %lld ms (cpu %lld ms)\n",
                    lockTest == ExcludedFiles::LockTest::Included ? " with the lock test" : "", judged.entries, judged.excluded,
                    timer.elapsed(), cpuMs() - cpu);
    }
    return 0;
}
