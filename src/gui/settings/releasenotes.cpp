/*
 * Holds the release notes and decides whether the user still has to see them. The version of the
 * first entry is compared with the one stored in QSettings by acknowledgeReleaseNotes.
 * releaseNotesStep makes the decision from plain values, and hasUnacknowledgedReleaseNotes gathers
 * those values and carries the decision out.
 */
#include "gui/settings/releasenotes.h"

#include "gui/account/accountmanager.h"
#include "libsync/config/theme.h"

#include <QtCore/QSettings>

namespace FRW {

namespace {
    constexpr char acknowledgedKey[] = "halvik/releaseNotesAcknowledged";
}

// The first entry's version doubles as the stored mark, so a new entry goes on top, and changing
// that text makes the notes count as unseen again.
QList<ReleaseNoteEntry> releaseNotesEntries()
{
    return {
        {QStringLiteral("Beta 3"), QStringLiteral("2026-07-31"),
            {QStringLiteral("A Halvik blue visual system for the tray, Settings and Transfer Center."),
                QStringLiteral("Transfer Center with foreground priority, per-item pause, retry and cache controls."),
                QStringLiteral("Metered-network and offline guidance that never blocks a file you open yourself."),
                QStringLiteral("Signed managed policies, idle indexing and safer background-transfer controls.")}},
        {QStringLiteral("Beta 2"), QStringLiteral("2026-07-30"),
            {QStringLiteral("Direct Halvik account sign-in and a fixed company service endpoint."),
                QStringLiteral("File Provider integration with foreground-first enumeration."),
                QStringLiteral("Managed-device registration and encrypted operational telemetry foundations.")}},
    };
}

QString releaseNotesVersionLabel()
{
    // The installed version in the words of the Info page, which may be
    // newer than the newest release with notes.
    return QStringLiteral("Halvik Zizir ") + Theme::instance()->version();
}

void acknowledgeReleaseNotes()
{
    const auto entries = releaseNotesEntries();
    if (!entries.isEmpty())
        QSettings().setValue(QLatin1String(acknowledgedKey), entries.first().version);
}

// Versions are compared for equality, not order. With "Beta 3" installed, a record of "Beta 3"
// gives Nothing and "Beta 2" gives Show; an empty record gives Show with accounts and
// AcknowledgeSilently without.
ReleaseNotesStep releaseNotesStep(const QString &acknowledged, const QString &installed, bool usedBefore)
{
    if (installed.isEmpty() || acknowledged == installed) {
        return ReleaseNotesStep::Nothing;
    }
    // No record at all: either the first start ever, or an update from a
    // release that kept none; only the latter has accounts to show it.
    if (acknowledged.isEmpty() && !usedBefore) {
        return ReleaseNotesStep::AcknowledgeSilently;
    }
    return ReleaseNotesStep::Show;
}

// More than a query: on a first start it also writes the record. The accounts must be loaded
// before the call, or an updated installation without a record would pass for a new one.
bool hasUnacknowledgedReleaseNotes()
{
    const auto entries = releaseNotesEntries();
    const QString installed = entries.isEmpty() ? QString() : entries.first().version;
    const QString acknowledged = QSettings().value(QLatin1String(acknowledgedKey)).toString();
    const bool usedBefore = AccountManager::instance() && !AccountManager::instance()->accounts().isEmpty();
    switch (releaseNotesStep(acknowledged, installed, usedBefore)) {
    case ReleaseNotesStep::Nothing:
        return false;
    case ReleaseNotesStep::AcknowledgeSilently:
        acknowledgeReleaseNotes();
        return false;
    case ReleaseNotesStep::Show:
        return true;
    }
    return false;
}

}
