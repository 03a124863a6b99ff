/*
 * Holds the pointer to the object that makes the problem windows and clears it when that same
 * object is destroyed.
 */
#include "gui/folders/fileproblemdialogs.h"

namespace FRW {

namespace {
    FileProblemDialogs *currentDialogs = nullptr;
}

FileProblemDialogs::~FileProblemDialogs()
{
    if (currentDialogs == this) {
        currentDialogs = nullptr;
    }
}

FileProblemDialogs *FileProblemDialogs::instance()
{
    return currentDialogs;
}

void FileProblemDialogs::setInstance(FileProblemDialogs *dialogs)
{
    currentDialogs = dialogs;
}

}
