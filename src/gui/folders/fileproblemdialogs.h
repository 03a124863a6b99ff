#pragma once
// The windows that settle one file of a sync folder by hand: a conflict, a
// name this system or the server refuses, a case clash. The program makes
// them (`src/gui/conflicts`); a list that shows such a problem opens its
// window through here without knowing the window.

#include <QtCore/QString>

class QDialog;

namespace FRW {

class Folder;

class FileProblemDialogs
{
public:
    virtual ~FileProblemDialogs();

    // Each makes a new window for a file of folder (paths relative to its
    // root), not shown yet and deleted when it closes; settling the file
    // schedules the folder. Null when there is nothing to show.
    virtual QDialog *conflict(Folder *folder, const QString &conflictFile) = 0;
    virtual QDialog *invalidName(Folder *folder, const QString &file, bool refusedByServer) = 0;
    // caseClashName: the name the run gave the clash, which the folder
    // accepts once the file is renamed.
    virtual QDialog *caseClash(Folder *folder, const QString &file, const QString &caseClashName) = 0;

    // The program's maker; null while there is none (nothing opens then).
    static FileProblemDialogs *instance();
    static void setInstance(FileProblemDialogs *dialogs);
};

}
