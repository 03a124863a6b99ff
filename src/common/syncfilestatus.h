#pragma once
// How one local path stands with respect to synchronisation, as the file
// manager integration shows it.

#include "common/lodixlib.h"

#include <QtCore/QMetaType>
#include <QtCore/QString>

namespace FRW {

class LODIX_EXPORT SyncFileStatus
{
public:
    enum SyncFileStatusTag {
        StatusNone = 0,
        None = StatusNone,
        StatusSync = 1,
        Sync = StatusSync,
        StatusWarning = 2,
        Warning = StatusWarning,
        StatusUpToDate = 3,
        UpToDate = StatusUpToDate,
        StatusError = 4,
        Error = StatusError,
        StatusExcluded = 5,
        Excluded = StatusExcluded,
    };

    SyncFileStatus() = default;
    SyncFileStatus(SyncFileStatusTag tag)
        : _tag(tag)
    {
    }

    void set(SyncFileStatusTag tag) { _tag = tag; }
    SyncFileStatusTag tag() const { return _tag; }
    void setShared(bool isShared) { _shared = isShared; }
    bool shared() const { return _shared; }

    // "NOP", "SYNC", "IGNORE", "OK" or "ERROR", with "+SWM" for shared items
    // (never after "NOP").
    QString toSocketAPIString() const;

    friend bool operator==(const SyncFileStatus &a, const SyncFileStatus &b) { return a._tag == b._tag && a._shared == b._shared; }
    friend bool operator!=(const SyncFileStatus &a, const SyncFileStatus &b) { return !(a == b); }

private:
    SyncFileStatusTag _tag = None;
    bool _shared = false;
};

}

Q_DECLARE_METATYPE(FRW::SyncFileStatus)
