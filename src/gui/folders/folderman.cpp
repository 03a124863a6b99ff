#include "gui/folders/folderman.h"

namespace FRW {

FolderMan *FolderMan::_instance = nullptr;

FolderMan::FolderMan(QObject *parent)
    : QObject(parent)
{
    Q_ASSERT(!_instance);
    _instance = this;
}

FolderMan::~FolderMan()
{
    _instance = nullptr;
}

FolderMan *FolderMan::instance()
{
    return _instance;
}

}
