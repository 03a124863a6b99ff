#pragma once
// Local change detection for one sync folder: the platform back end's reports
// as pathChanged on the main thread, the sync engine's own writes and
// repeated batches dropped, office lock files turned into locked and unlocked
// documents, and two self-tests.

#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

#include <chrono>
#include <memory>

namespace FRW {

class Folder;
class FolderWatcherPrivate;

class FolderWatcher : public QObject
{
    Q_OBJECT
public:
    // A batch equal to the last one within this time is dropped.
    static constexpr int batchDebounceMs = 1000;
    // Lock changes are reported after this long without another one.
    static constexpr int lockDebounceMs = 500;
    // The notification test fails when its change has not arrived by then.
    // On a loaded machine the change can still come later: the watcher is
    // then reliable after all (becameReliable).
    static constexpr std::chrono::milliseconds notificationTestTimeout{5000};

    explicit FolderWatcher(Folder *folder = nullptr);
    ~FolderWatcher() override;

    // Starts watching the whole tree below root.
    void init(const QString &root);

    // Touches the hidden test file and expects its change within the
    // notification test's timeout.
    void beginNotificationTest(const QString &path);
    // The tests wait for a verdict on a short timeout; the program keeps
    // notificationTestTimeout.
    void setNotificationTestTimeout(std::chrono::milliseconds timeout) { _notificationTestTimeout = timeout; }
    // Whether the notification test still waits for its change (neither
    // received nor timed out yet).
    bool notificationTestPending() const { return !_testNotificationPath.isEmpty(); }
    // Whether files in the folder can be made read-only and writable again.
    void performSetPermissionsTest(const QString &path);

    // Never cleared on this platform: lost changes are told by lostChanges().
    bool isReliable() const { return _isReliable; }
    bool canSetPermissions() const { return _canSetPermissions; }

    void setWatchForFileUnlocking(bool watch) { _watchForUnlocking = watch; }
    // Whether the back end has its first request in place.
    bool isReady() const;

    // Appends every entry below dir (recursively) to fullList.
    static void appendSubPaths(const QString &dir, QStringList &fullList);

signals:
    void pathChanged(const QString &path);
    void filesLockReleased(const QSet<QString> &files);
    void filesLockImposed(const QSet<QString> &files);
    void lockedFilesFound(const QSet<QString> &files);
    void lostChanges();
    void becameUnreliable(const QString &message);
    // The change of a notification test that had timed out arrived after all.
    void becameReliable();

public slots:
    void changeDetected(const QString &path);
    void changeDetected(const QStringList &paths);
    void slotLockFileDetectedExternally(const QString &lockFile);

private slots:
    void folderAccountCapabilitiesChanged();
    void startNotificationTestWhenReady();
    void lockChangeDebouncingTimerTimedOut();

private:
    std::unique_ptr<FolderWatcherPrivate> _d;
    QElapsedTimer _timer;
    QSet<QString> _lastPaths; // each path marked "+" when it existed, "-" when not
    Folder *_folder = nullptr;
    bool _isReliable = true;
    bool _canSetPermissions = true;
    bool _watchForUnlocking = false;
    QString _testNotificationPath;
    // The test file of a notification test that timed out, until its change
    // arrives late.
    QString _lateTestNotificationPath;
    std::chrono::milliseconds _notificationTestTimeout = notificationTestTimeout;
    QSet<QString> _unlockedFiles;
    QSet<QString> _lockedFiles;
    QTimer _lockChangeDebouncingTimer;
};

}
