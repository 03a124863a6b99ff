#pragma once
// Watches local files that another program held open during a run, and tells
// when each is released so that it can be synced.

#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QTimer>

#include <chrono>

namespace FRW {

class LockWatcher : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds checkInterval{20000};

    explicit LockWatcher(QObject *parent = nullptr);

    // The file is checked every interval until it is no longer locked.
    void addFile(const QString &path);
    bool contains(const QString &path) const { return _watchedPaths.contains(path); }

signals:
    void fileUnlocked(const QString &path);

public slots:
    // One check of every watched file (the timer's tick).
    void checkFiles();

private:
    QSet<QString> _watchedPaths;
    QTimer _timer;
};

}
