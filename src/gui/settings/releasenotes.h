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
QString releaseNotesVersionLabel();
// Records the installed release as told; only the tray side calls this.
void acknowledgeReleaseNotes();
bool hasUnacknowledgedReleaseNotes();

}
