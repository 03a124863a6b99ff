/*
 * Keeps one process-wide pointer to the answerer without owning it; a destroyed answerer clears
 * the pointer only if still registered.
 */
#include "gui/folders/folderquestions.h"

namespace FRW {

namespace {
    FolderQuestions *currentQuestions = nullptr;
}

FolderQuestions::~FolderQuestions()
{
    if (currentQuestions == this) {
        currentQuestions = nullptr;
    }
}

FolderQuestions *FolderQuestions::instance()
{
    return currentQuestions;
}

void FolderQuestions::setInstance(FolderQuestions *questions)
{
    currentQuestions = questions;
}

}
