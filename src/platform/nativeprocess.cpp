// Runs with a raw argument text; the file manager stands in for Explorer.
#include "platform/processstart.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QUrl>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>

#include <mutex>

namespace {
// Guards both recordRuns and the list in runs().
std::mutex runsMutex;
bool recordRuns = false;
QList<platform::NativeProcessRun> &runs()
{
    static QList<platform::NativeProcessRun> r;
    return r;
}

// True only when the file manager answers without an error within waitMs; on any other outcome the
// caller falls back to xdg-open.
bool showThroughFileManager1(const QString &path, bool select, int waitMs)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), select ? QStringLiteral("ShowItems") : QStringLiteral("ShowFolders"));
    // The service takes URIs, not paths, so a space travels as %20.
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    const QDBusMessage reply = bus.call(call, QDBus::Block, waitMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

// The result says only whether xdg-open started. waitMs applies to each of the two waits
// separately.
bool openFolder(const QString &folder, int waitMs)
{
    QProcess process;
    process.setProgram(QStringLiteral("xdg-open"));
    process.setArguments({folder});
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(waitMs))
        return false;
    process.waitForFinished(waitMs);
    return true;
}
}

namespace platform {

// Example: /select,"/tmp/a b.txt" gives select = true and the path /tmp/a b.txt. On failure
// *select has been written but *path has not.
bool parseFileManagerArguments(const QString &nativeArguments, QString *path, bool *select)
{
    const QString selectPrefix = QStringLiteral("/select,");
    *select = nativeArguments.startsWith(selectPrefix);
    const QString quoted = *select ? nativeArguments.mid(selectPrefix.size()) : nativeArguments;
    // Exactly one pair of quotes around at least one character: "" is too short, and a quote
    // inside the path makes the count 3.
    if (quoted.size() < 3 || !quoted.startsWith(QLatin1Char('"')) || !quoted.endsWith(QLatin1Char('"')) || quoted.count(QLatin1Char('"')) != 2)
        return false;
    *path = QDir::fromNativeSeparators(quoted.mid(1, quoted.size() - 2));
    return true;
}

bool runProcessWithNativeArguments(const QString &program, const QString &nativeArguments, int waitMs)
{
    {
        // While recording, a run is stored and reported as successful before any check, so tests
        // also see programs that would be refused below. The lock ends with this block and is not
        // held during the waits that follow.
        std::lock_guard lock(runsMutex);
        if (recordRuns) {
            runs().append(NativeProcessRun{program, nativeArguments, waitMs});
            return true;
        }
    }
    QString path;
    bool select = false;
    if (program.trimmed().compare(QLatin1String("explorer.exe"), Qt::CaseInsensitive) != 0
        || !parseFileManagerArguments(nativeArguments, &path, &select) || !QFileInfo::exists(path))
        return false;
    if (showThroughFileManager1(path, select, waitMs))
        return true;
    // xdg-open cannot highlight an item, so a selection falls back to opening the folder that
    // contains it.
    return openFolder(select ? QFileInfo(path).absolutePath() : path, waitMs);
}

void setRecordNativeProcessRuns(bool record)
{
    std::lock_guard lock(runsMutex);
    recordRuns = record;
}

QList<NativeProcessRun> nativeProcessRuns()
{
    std::lock_guard lock(runsMutex);
    return runs();
}

void clearNativeProcessRuns()
{
    std::lock_guard lock(runsMutex);
    runs().clear();
}

}
