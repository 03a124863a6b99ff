#pragma once
// Remembers files that another program held open during a sync run and
// reports each one once it is free again, so that its folder syncs it.

#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <chrono>

namespace FRW {

class LockWatcher : public QObject
{
    Q_OBJECT
public:
    // How often the watched files are tested.
    static constexpr std::chrono::milliseconds checkInterval{20000};

    explicit LockWatcher(QObject *parent = nullptr);

    // Watches an absolute local path; the first test comes with the next tick.
    void addFile(const QString &path);
    bool isWatching(const QString &path) const { return _watchedPaths.contains(path); }

signals:
    // The file is no longer locked; path is exactly what addFile was given.
    void fileUnlocked(const QString &path);

public slots:
    // Tests every watched path and drops the ones that are free.
    void checkFiles();

private:
    QSet<QString> _watchedPaths;
    QTimer _timer;
};

}
