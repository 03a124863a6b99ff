#pragma once
// What a sync folder asks its user while a run waits: the folder states the
// question, the program shows it in a window of its own and reports the answer.

#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>

namespace FRW {

class FolderQuestions
{
public:
    // A run is about to remove every file on one side.
    struct RemoveAllFiles
    {
        QString title;
        QString text;
        QString proceedLabel; // go on with the deletions
        QString keepLabel; // keep the files: restore them instead
    };

    virtual ~FolderQuestions();

    // Shows the question without blocking and calls answer(keep) once with
    // the user's choice. The returned object is the open question: deleting
    // it closes the question without an answer.
    virtual QObject *askRemoveAllFiles(const RemoveAllFiles &question, std::function<void(bool keep)> answer) = 0;

    // The program's answerer; null while there is none (nothing is deleted then).
    static FolderQuestions *instance();
    static void setInstance(FolderQuestions *questions);
};

}
