#pragma once
// A driver that plays the system for a connected sync root, for tests: it
// raises the requests a program's access would raise (with the process id the
// test chooses), the provider's callbacks run on threads of their own as the
// system's do, and the driver reports what the provider answered. The
// answers take effect as the system's would: transferred data hydrates the
// file, transferred placeholders are created.

#include "platform/cfapi.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

namespace platform {

class CloudFilesDriver
{
public:
    // One answer of the provider (CfExecute).
    struct Transfer
    {
        CF_OPERATION_TYPE type = CF_OPERATION_TYPE_TRANSFER_DATA;
        NTSTATUS status = 0;
        qint64 offset = 0;
        qint64 length = 0; // bytes, or placeholders handed over
        QByteArray data; // of the driver's own requests; a program's keep no bytes
        DWORD flags = 0;
        qint64 totalCount = 0;
        QStringList names;
        QList<HRESULT> results;
        HRESULT result = S_OK; // what the system answered
    };
    struct Progress
    {
        qint64 total = 0;
        qint64 completed = 0;
        bool operator==(const Progress &other) const { return total == other.total && completed == other.completed; }
    };
    enum class Outcome { Pending, Completed, Failed, Cancelled };

    // The requests of programs. 0 when the path lies in no connected sync
    // root or its provider serves no such request.
    static CF_TRANSFER_KEY fetchData(const QString &path, qint64 offset, qint64 length, DWORD processId, bool withProcessInfo = true);
    static CF_TRANSFER_KEY fetchPlaceholders(const QString &folder, DWORD processId, const QString &pattern = QString());
    // The program gave up the request: the provider hears CANCEL_FETCH_DATA.
    static void cancelFetchData(CF_TRANSFER_KEY key, DWORD processId);
    // Notifications only: open and close completions, validation, cancelled population.
    static bool notify(CF_CALLBACK_TYPE type, const QString &path, DWORD processId, bool withProcessInfo = true);

    // The latest request raised for path (by the driver or by a program
    // through the mount), and how many there were; 0 when none.
    static CF_TRANSFER_KEY lastRequest(const QString &path, CF_CALLBACK_TYPE type = CF_CALLBACK_TYPE_FETCH_DATA);
    static int requestCount(const QString &path, CF_CALLBACK_TYPE type = CF_CALLBACK_TYPE_FETCH_DATA);
    // The process the request was raised for.
    static DWORD processOf(CF_TRANSFER_KEY key);

    // Whether the provider's callback of the request has returned.
    static bool callbackReturned(CF_TRANSFER_KEY key);
    static Outcome outcome(CF_TRANSFER_KEY key);
    static QList<Transfer> transfers(CF_TRANSFER_KEY key);
    static QList<Progress> progress(CF_TRANSFER_KEY key);
};

}
