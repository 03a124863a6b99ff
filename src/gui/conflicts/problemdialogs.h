#pragma once
// The program's windows for one file's problem: the conflict dialog, the
// invalid-name dialog and the case-clash dialog, made for a sync folder.

#include "gui/folders/fileproblemdialogs.h"

namespace FRW {

class ProblemDialogs : public FileProblemDialogs
{
public:
    QDialog *conflict(Folder *folder, const QString &conflictFile) override;
    QDialog *invalidName(Folder *folder, const QString &file, bool refusedByServer) override;
    QDialog *caseClash(Folder *folder, const QString &file, const QString &caseClashName) override;
};

}
