#include "libsync/engine/keptasiderecovery.h"

#include "common/filesystemkeptaside.h"
#include "common/utility.h"
#include "libsync/config/filesystem.h"
#include "libsync/config/logger.h"

#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>

#include <sys/stat.h>

#include <algorithm>

namespace FRW {

Q_LOGGING_CATEGORY(lcKeptAside, "brimvale.sync.keptaside", QtInfoMsg)

namespace {
    // Taken while the library loads, before any move aside of this process.
    const QDateTime libraryLoadedAt = QDateTime::currentDateTimeUtc();

    // A conflict copy's name is given a second later until one is free: two kept files of one
    // name and time must not take the same.
    constexpr int conflictNameTries = 100;

    struct Entry {
        bool exists = false;
        bool plainFile = false;
        QDateTime lastChange; // of content or of name (a move aside sets it; a file's own time may lie ahead)
        qint64 size = -1;
        QDateTime modified; // as a conflict copy's name tells it
    };

    // Links are looked at, not followed.
    Entry lookAt(const QString &path)
    {
        struct stat st;
        Entry entry;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            return entry;
        entry.exists = true;
        entry.plainFile = S_ISREG(st.st_mode);
        entry.size = st.st_size;
        const auto msecs = [](const struct timespec &t) { return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
        entry.lastChange = QDateTime::fromMSecsSinceEpoch(msecs(st.st_ctim), Qt::UTC);
        entry.modified = Utility::qDateTimeFromTime_t(st.st_mtim.tv_sec);
        return entry;
    }

    bool sameBytes(const QString &keptPath, const Entry &kept, const QString &otherPath, const Entry &other)
    {
        return kept.plainFile && other.plainFile && kept.size == other.size && FileSystem::fileEquals(keptPath, otherPath);
    }

    // Moves never onto anything: what appears at the name meanwhile stays.
    bool moveToFreeName(const QString &from, const QString &to, QString *error)
    {
        return FileSystem::uncheckedRenameReplace(from, to, error, FileSystem::RenameFlush::WriteThrough,
            FileSystem::RenameTarget::MustBeAbsent);
    }

    KeptAsideRecovered keepAsConflictCopy(const QString &folder, const QString &keptName, const QString &original, const Entry &kept)
    {
        const QString keptPath = folder + keptName;
        const QDateTime time = kept.modified.isValid() ? kept.modified : QDateTime::currentDateTimeUtc();
        for (int i = 0; i < conflictNameTries; ++i) {
            const QString copy = Utility::makeConflictFileName(original, time.addSecs(i), QString());
            if (lookAt(folder + copy).exists)
                continue;
            QString error;
            if (moveToFreeName(keptPath, folder + copy, &error)) {
                qCInfo(lcKeptAside) << "Brought back" << folder + original << "from" << keptName
                                    << "as a conflict copy, beside what now stands at its name:" << copy;
                return {keptName, copy, KeptAsideOutcome::ConflictCopy};
            }
            if (!lookAt(folder + copy).exists) {
                qCWarning(lcKeptAside) << "Could not bring back" << keptPath << "as" << copy << error;
                return {keptName, QString(), KeptAsideOutcome::Left};
            }
        }
        qCWarning(lcKeptAside) << "No free conflict copy name for" << keptPath;
        return {keptName, QString(), KeptAsideOutcome::Left};
    }

    // A note whose kept file is gone was left by a crash before the move, or by a move back
    // that did not take the note with it; one written moments ago may be the start of a move.
    void removeNotesLeftAlone(const QString &folder, const QStringList &names, const QDateTime &now)
    {
        for (const QString &name : names) {
            const QString keptName = FileSystem::keptNameOfNote(name);
            if (keptName.isEmpty() || lookAt(folder + keptName).exists)
                continue;
            const Entry note = lookAt(folder + name);
            if (note.exists && isKeptAsideSettled(note.lastChange, processStartForKeptAside(), now))
                QFile::remove(folder + name);
        }
    }

    KeptAsideRecovered recoverOne(const QString &folder, const QString &keptName, const QString &original, const QDateTime &now)
    {
        const QString keptPath = folder + keptName;
        const QString originalPath = folder + original;
        const Entry kept = lookAt(keptPath);
        if (!kept.exists)
            return {keptName, QString(), KeptAsideOutcome::Left};
        const Entry atName = lookAt(originalPath);
        const KeptAsideNameHolds holds = !atName.exists ? KeptAsideNameHolds::Nothing
            : sameBytes(keptPath, kept, originalPath, atName) ? KeptAsideNameHolds::SameContent
                                                               : KeptAsideNameHolds::SomethingElse;
        const auto outcome = decideKeptAside(isKeptAsideSettled(kept.lastChange, processStartForKeptAside(), now), holds);
        switch (outcome) {
        case KeptAsideOutcome::Left: {
            qCInfo(lcKeptAside) << "Leaving" << keptPath << "for a later run: it was moved aside moments ago";
            const qint64 settlesIn = std::max<qint64>(1, keptAsideSettleTime.count() - kept.lastChange.secsTo(now) + 1);
            return {keptName, QString(), outcome, settlesIn};
        }
        case KeptAsideOutcome::PutBack: {
            QString error;
            if (moveToFreeName(keptPath, originalPath, &error)) {
                qCInfo(lcKeptAside) << "Brought back" << originalPath << "from" << keptName << ", where a crash left it";
                return {keptName, original, outcome};
            }
            // Something took the name between the look and the move.
            if (lookAt(originalPath).exists)
                return keepAsConflictCopy(folder, keptName, original, kept);
            qCWarning(lcKeptAside) << "Could not bring back" << originalPath << "from" << keptName << error;
            return {keptName, QString(), KeptAsideOutcome::Left};
        }
        case KeptAsideOutcome::RemovedDuplicate: {
            // Looked at again as it goes: a write into it meanwhile keeps it.
            const auto stillSame = [&](const QString &at) { return sameBytes(at, lookAt(at), originalPath, lookAt(originalPath)); };
            QString error;
            switch (FileSystem::removeKeptFileAsSeen(keptPath, stillSame, &error)) {
            case FileSystem::SeenFileRemoval::Removed:
            case FileSystem::SeenFileRemoval::Gone:
                qCInfo(lcKeptAside) << "Removed" << keptPath << ", a copy a crash left of what stands at" << originalPath;
                qCInfo(lcPermanentLog) << "delete" << keptPath << "a copy a crash left of" << originalPath;
                return {keptName, QString(), outcome};
            case FileSystem::SeenFileRemoval::KeptAside:
            case FileSystem::SeenFileRemoval::PutBack:
                return keepAsConflictCopy(folder, keptName, original, lookAt(keptPath));
            case FileSystem::SeenFileRemoval::Failed:
                break;
            }
            qCWarning(lcKeptAside) << "Could not remove" << keptPath << error;
            return {keptName, QString(), KeptAsideOutcome::Left};
        }
        case KeptAsideOutcome::ConflictCopy:
            return keepAsConflictCopy(folder, keptName, original, kept);
        }
        return {keptName, QString(), KeptAsideOutcome::Left};
    }
}

bool isKeptAsideSettled(const QDateTime &lastChange, const QDateTime &processStart, const QDateTime &now)
{
    return lastChange.isValid() && (lastChange < processStart || lastChange.secsTo(now) >= keptAsideSettleTime.count());
}

KeptAsideOutcome decideKeptAside(bool settled, KeptAsideNameHolds atName)
{
    if (!settled)
        return KeptAsideOutcome::Left;
    switch (atName) {
    case KeptAsideNameHolds::Nothing:
        return KeptAsideOutcome::PutBack;
    case KeptAsideNameHolds::SameContent:
        return KeptAsideOutcome::RemovedDuplicate;
    case KeptAsideNameHolds::SomethingElse:
        break;
    }
    return KeptAsideOutcome::ConflictCopy;
}

QDateTime processStartForKeptAside()
{
    return libraryLoadedAt;
}

QList<KeptAsideRecovered> recoverKeptAside(const QString &folder, const QStringList &names, const QDateTime &now)
{
    // In name order: of several kept under one name, the first goes back and the others are
    // compared with it.
    QStringList sorted = names;
    std::sort(sorted.begin(), sorted.end());
    QList<KeptAsideRecovered> recovered;
    for (const QString &name : std::as_const(sorted)) {
        const QString original = FileSystem::keptAsideOwnName(folder, name);
        if (original.isEmpty())
            continue;
        recovered.append(recoverOne(folder, name, original, now));
        if (recovered.last().outcome != KeptAsideOutcome::Left)
            FileSystem::removeKeptAsideNote(folder + name);
    }
    removeNotesLeftAlone(folder, sorted, now);
    return recovered;
}

}
