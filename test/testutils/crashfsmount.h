#pragma once
// The tests' crash file system (test/crash) mounted over a folder for one test: files written
// there go to memory, and crash() drops what no flush made durable, as a power cut does.

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QString>
#include <QtTest/QTest>

#include <sys/xattr.h>

class CrashFsMount
{
public:
    // image: the folder the file system keeps its tree in once unmounted; mountPoint: where it
    // shows. Seed 0 keeps nothing that was not flushed; another keeps a random part of it.
    CrashFsMount(const QString &image, const QString &mountPoint, quint64 seed = 0)
        : _mountPoint(mountPoint)
    {
        if (QStandardPaths::findExecutable(QStringLiteral("fusermount3")).isEmpty() || !QFile::exists(QStringLiteral("/dev/fuse")))
            return;
        QDir().mkpath(image);
        QDir().mkpath(mountPoint);
        _fs.start(qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin/tests/halvik-crashfs"),
            {image, mountPoint, QStringLiteral("--seed"), QString::number(seed)});
        QElapsedTimer waited;
        waited.start();
        while (!isMounted() && _fs.state() != QProcess::NotRunning && waited.elapsed() < 20000)
            QTest::qWait(10);
    }
    ~CrashFsMount() { unmount(); }

    // False where FUSE is not at hand: the test skips.
    bool isMounted() const
    {
        QFile mounts(QStringLiteral("/proc/self/mountinfo"));
        return mounts.open(QIODevice::ReadOnly) && mounts.readAll().contains(QByteArray(" " + QFile::encodeName(_mountPoint) + " "));
    }

    // Everything written so far is made durable, as syncfs does.
    bool flush() const
    {
        char answer[32];
        return ::getxattr(QFile::encodeName(_mountPoint).constData(), "user.crashfs.syncfs", answer, sizeof answer) >= 0;
    }

    // Every call on the file system fails from here on; unmount() leaves the crashed tree in the image.
    bool crash() const
    {
        char answer[32];
        return ::getxattr(QFile::encodeName(_mountPoint).constData(), "user.crashfs.crash", answer, sizeof answer) >= 0;
    }

    // Every call fails from the given changing call on (1: the next one).
    bool crashAfter(int changes) const
    {
        const QByteArray value = QByteArray::number(changes);
        return ::setxattr(QFile::encodeName(_mountPoint).constData(), "user.crashfs.crash-after", value.constData(), size_t(value.size()), 0) == 0;
    }

    void unmount()
    {
        if (_fs.state() == QProcess::NotRunning)
            return;
        // Busy for a moment while the kernel lets go of the last files.
        QElapsedTimer waited;
        waited.start();
        while (isMounted() && QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), _mountPoint}) != 0
            && waited.elapsed() < 20000)
            QTest::qWait(20);
        _fs.waitForFinished(20000);
    }

private:
    QString _mountPoint;
    QProcess _fs;
};
