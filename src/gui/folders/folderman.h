#pragma once
// The folder manager: the sync folders of all accounts, run one at a time.
// So far it holds only what other areas ask of it: whether a sync is running.

#include <QtCore/QObject>

namespace FRW {

class FolderMan : public QObject
{
    Q_OBJECT
public:
    explicit FolderMan(QObject *parent = nullptr);
    ~FolderMan() override;

    // The process-wide folder manager; null while none exists.
    static FolderMan *instance();

    // True while a folder's sync runs.
    bool isAnySyncRunning() const { return _syncRunning; }
    // Until the folders report their runs themselves, whoever runs a sync says so.
    void setSyncRunning(bool running) { _syncRunning = running; }

private:
    static FolderMan *_instance;
    bool _syncRunning = false;
};

}
