#pragma once
// Assertion checks of the whole client.
//
// SOFT_ASSERT logs a critical message when its condition is false and goes on:
// it guards states that bad input or a bad server can cause. A second
// argument says what the broken state means or shows its values.
// ENFORCE ends the process: it guards contracts that no input can break.

#include <QtCore/QtGlobal>
#include <QtCore/QDebug>

#define HALVIK_SOFT_ASSERT_1(cond)                                                        \
    do {                                                                                  \
        if (Q_UNLIKELY(!(cond))) {                                                        \
            qCritical("ASSERT: \"%s\" in file %s, line %d", #cond, __FILE__, __LINE__);  \
        }                                                                                 \
    } while (false)

#define HALVIK_SOFT_ASSERT_2(cond, message)                                               \
    do {                                                                                  \
        if (Q_UNLIKELY(!(cond))) {                                                        \
            qCritical("ASSERT: \"%s\" in file %s, line %d with message: %s", #cond, __FILE__, __LINE__, \
                      qUtf8Printable(QString(message)));                                  \
        }                                                                                 \
    } while (false)

#define HALVIK_ENFORCE_1(cond)                                                            \
    do {                                                                                  \
        if (Q_UNLIKELY(!(cond))) {                                                        \
            qFatal("ENFORCE: \"%s\" in file %s, line %d", #cond, __FILE__, __LINE__);     \
        }                                                                                 \
    } while (false)

#define HALVIK_ENFORCE_2(cond, message)                                                   \
    do {                                                                                  \
        if (Q_UNLIKELY(!(cond))) {                                                        \
            qFatal("ENFORCE: \"%s\" in file %s, line %d with message: %s", #cond, __FILE__, __LINE__, \
                   qUtf8Printable(QString(message)));                                     \
        }                                                                                 \
    } while (false)

#define HALVIK_ENFORCE_PICK(_1, _2, NAME, ...) NAME
// SOFT_ASSERT(cond) or SOFT_ASSERT(cond, message)
#define SOFT_ASSERT(...) HALVIK_ENFORCE_PICK(__VA_ARGS__, HALVIK_SOFT_ASSERT_2, HALVIK_SOFT_ASSERT_1, unused)(__VA_ARGS__)
// ENFORCE(cond) or ENFORCE(cond, message)
#define ENFORCE(...) HALVIK_ENFORCE_PICK(__VA_ARGS__, HALVIK_ENFORCE_2, HALVIK_ENFORCE_1, unused)(__VA_ARGS__)
