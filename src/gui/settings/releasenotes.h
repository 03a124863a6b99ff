#pragma once
// What is new in the recent releases, newest first, and whether the user has
// been told about the installed one (kept in the application's own store).

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace FRW {

struct ReleaseNoteEntry
{
    QString version;
    QString date; // yyyy-MM-dd
    QStringList highlights;
};

// The first entry is the installed release.
QList<ReleaseNoteEntry> releaseNotesEntries();
// The installed version, as the badge and the update notice name it.
QString releaseNotesVersionLabel();
// Records the installed release as told; only the tray side calls this.
void acknowledgeReleaseNotes();
// True when the user should be told about the installed release. A fresh
// install has nothing to be told about: it records the release silently.
bool hasUnacknowledgedReleaseNotes();

enum class ReleaseNotesStep {
    Nothing, // the installed release was already told
    AcknowledgeSilently, // a fresh install: nothing was updated
    Show, // an update since the release last told (or since before such records)
};

// acknowledged: the release last told, empty when none was ever recorded;
// usedBefore: the program was set up before this start (an account exists).
ReleaseNotesStep releaseNotesStep(const QString &acknowledged, const QString &installed, bool usedBefore);

}
