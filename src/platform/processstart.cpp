// The process-start recorder.
#include "platform/processstart.h"

#include <mutex>

namespace {
// Guards startResult and the list. starts() does not lock, so its callers hold this mutex.
std::mutex startMutex;
bool startResult = true;
QList<platform::ProcessStart> &starts()
{
    static QList<platform::ProcessStart> s;
    return s;
}
}

namespace platform {

bool startDetachedProcess(const QString &program, const QStringList &arguments, const QString &workingDirectory)
{
    std::lock_guard lock(startMutex);
    // The start is recorded even when the result is set to fail.
    starts().append(ProcessStart{program, arguments, workingDirectory});
    return startResult;
}

void setProcessStartResult(bool started)
{
    std::lock_guard lock(startMutex);
    startResult = started;
}

QList<ProcessStart> processStarts()
{
    std::lock_guard lock(startMutex);
    // The caller gets a copy, which later starts do not change.
    return starts();
}

void clearProcessStarts()
{
    std::lock_guard lock(startMutex);
    starts().clear();
}

}
