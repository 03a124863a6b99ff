// The crash file system and the tests that run on it agree on what a call the crash struck
// leaves: the call fails (EIO) and nothing of it is kept, whatever else the crash keeps.

#include "testutils/crashfsmount.h"
#include "testutils/testmain.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

}

class TestCrashFileSystem : public QObject
{
    Q_OBJECT

private slots:
    // Each kind of changing call, struck by the crash, on mounts that keep a random part of
    // what was not flushed: a truncation refused with EIO once survived on half of them, and
    // a test that took the refusal at its word counted the emptied file as lost.
    void callStruckByTheCrashFailsAndLeavesTheOldState_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<quint64>("seed");
        for (const char *call : {"truncate", "write", "rename", "unlink", "mkdir"}) {
            for (quint64 seed = 1; seed <= 6; ++seed)
                QTest::newRow(qPrintable(QStringLiteral("%1, seed %2").arg(QLatin1String(call)).arg(seed))) << QString::fromLatin1(call) << seed;
        }
    }
    void callStruckByTheCrashFailsAndLeavesTheOldState()
    {
        QFETCH(QString, call);
        QFETCH(quint64, seed);
        QTemporaryDir dir;
        const QString image = dir.filePath(QStringLiteral("image"));
        const QString mount = dir.filePath(QStringLiteral("mount"));
        CrashFsMount fs(image, mount, seed);
        if (!fs.isMounted())
            QSKIP("no FUSE here");

        const QByteArray file = QFile::encodeName(mount + QStringLiteral("/doc.txt"));
        const QByteArray other = QFile::encodeName(mount + QStringLiteral("/other"));
        const int fd = ::open(file.constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "old content", 11), ssize_t(11));
        QCOMPARE(::fsync(fd), 0);

        QVERIFY(fs.crashAfter(1));
        errno = 0;
        int result = 0;
        if (call == QLatin1String("truncate"))
            result = ::ftruncate(fd, 0);
        else if (call == QLatin1String("write"))
            result = int(::pwrite(fd, "new", 3, 0));
        else if (call == QLatin1String("rename"))
            result = ::rename(file.constData(), other.constData());
        else if (call == QLatin1String("unlink"))
            result = ::unlink(file.constData());
        else
            result = ::mkdir(other.constData(), 0755);
        const int error = errno;
        ::close(fd);
        QCOMPARE(result, -1);
        QCOMPARE(error, EIO);

        fs.unmount();
        QCOMPARE(readAll(image + QStringLiteral("/doc.txt")), QByteArray("old content"));
        QVERIFY(!QFileInfo::exists(image + QStringLiteral("/other")));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestCrashFileSystem)
#include "test_crash_file_system.moc"
