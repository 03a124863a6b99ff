/*
 * Supplies the development server's name and version as one fixed string.
 */
#include "devserver/devserver.h"

namespace DevServer {
QString versionText()
{
    return QStringLiteral("halvik-devserver 0.1");
}
}
