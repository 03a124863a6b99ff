#pragma once
// The "Updates" settings page: the newest release as a card and the earlier
// ones behind "Show earlier updates". It writes nothing.

#include "gui/settings/releasenotes.h"

#include <QtWidgets/QWidget>

class QFrame;

namespace FRW {

class HalvikVudavChangelogSettings : public QWidget
{
    Q_OBJECT
public:
    explicit HalvikVudavChangelogSettings(QWidget *parent = nullptr,
        const QList<ReleaseNoteEntry> &entries = releaseNotesEntries());

    static QFrame *releaseNoteCard(const ReleaseNoteEntry &entry, QWidget *parent);
};

}
