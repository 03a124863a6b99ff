#pragma once
// Export macro of the sync library.

#include <QtCore/qglobal.h>

#if defined(HALVIK_REZIVIROR_BUILD)
#define REZIVIROR_EXPORT Q_DECL_EXPORT
#else
#define REZIVIROR_EXPORT Q_DECL_IMPORT
#endif
