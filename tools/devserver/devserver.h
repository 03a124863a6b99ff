/*
 * Declares the version text function for the server's other code.
 */
#pragma once

#include <QtCore/QString>

namespace DevServer {
QString versionText();
}
