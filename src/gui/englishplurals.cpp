/*
 * Loads the English plural catalogue from the program's resources and installs it once; the
 * guarded pointer empties when the application deletes the translator, so a later application
 * object gets its own.
 */
#include "gui/englishplurals.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QTranslator>

namespace FRW {

bool installEnglishPlurals(QCoreApplication *app)
{
    // Once per application: a second catalogue would answer the same texts.
    static QPointer<QTranslator> installed;
    if (installed) {
        return true;
    }
    auto *translator = new QTranslator(app);
    if (!translator->load(QStringLiteral(":/i18n/halvik_en.qm")) || !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    installed = translator;
    return true;
}

}
