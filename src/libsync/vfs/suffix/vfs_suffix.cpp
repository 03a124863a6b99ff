// The "suffix" virtual-file plug-in.
#include <QtCore/qglobal.h>
#include "common/version.h"

extern "C" Q_DECL_EXPORT const char *halvikVfssuffixVersion()
{
    return HALVIK_VERSION_STRING;
}
