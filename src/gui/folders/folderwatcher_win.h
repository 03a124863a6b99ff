#pragma once
// The Windows back end of the folder watcher: a thread with overlapped
// ReadDirectoryChangesW requests on the folder tree, reporting absolute paths.

#include "platform/wintypes.h"

#include <QtCore/QAtomicInt>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QThread>

namespace FRW {

class FolderWatcher;

class WatcherThread : public QThread
{
    Q_OBJECT
public:
    // The first request's buffer, and the most an overflow grows it to.
    static constexpr quint64 initialBufferSize = 40960;
    static constexpr quint64 maximumBufferSize = 65536;
    // Pause after a failed pass (a missing root, an error).
    static constexpr int retryPauseMs = 2000;
    // Pause after a batch of changes before the next request, so that a burst
    // of writes (a download of thousands of files) comes in a few large
    // batches instead of one wake-up of this thread and the program per file;
    // well below what the buffer holds at such rates, and unfelt beside the
    // wait for a changed file to settle.
    static constexpr int batchPauseMs = 20;

    explicit WatcherThread(const QString &path);
    ~WatcherThread() override;

    // From any thread; a waiting thread ends at once.
    void stop();

signals:
    // The paths one read of the change buffer reported, each once, in the
    // order of their first report (a written file is reported several times).
    void changed(const QStringList &paths);
    void lostChanges();
    void ready();

protected:
    void run() override;

private:
    void watchChanges(quint64 fileNotifyBufferSize, bool *increaseBufferSize);
    void closeHandle();

    QString _path;
    HANDLE _directory = nullptr;
    HANDLE _resultEvent = nullptr;
    HANDLE _stopEvent = nullptr;
    QAtomicInt _done = 0;
};

class FolderWatcherPrivate : public QObject
{
    Q_OBJECT
public:
    FolderWatcherPrivate(FolderWatcher *parent, const QString &path);
    ~FolderWatcherPrivate() override;

    bool isReady() const { return _ready.loadAcquire(); }

private:
    QAtomicInt _ready = 0;
    FolderWatcher *_parent;
    WatcherThread *_thread;
};

}
