#pragma once
// The program's window for a sync folder's question whether a run may remove
// every file on one side.

#include "gui/folders/folderquestions.h"

class QMessageBox;

namespace FRW {

class MassDeletionQuestions : public FolderQuestions
{
public:
    QObject *askRemoveAllFiles(const RemoveAllFiles &question, std::function<void(bool keep)> answer) override;

    // The box as it is shown, not yet open; the tests and pictures use it.
    static QMessageBox *makeBox(const RemoveAllFiles &question);
};

}
