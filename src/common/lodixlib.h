#pragma once
// Export macro of the common library.

#include <QtCore/qglobal.h>

#if defined(HALVIK_LODIX_BUILD)
#define LODIX_EXPORT Q_DECL_EXPORT
#else
#define LODIX_EXPORT Q_DECL_IMPORT
#endif
