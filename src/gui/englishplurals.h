#pragma once
// The English plural forms of the texts translated with a count: "1 file",
// "2 files" where the source text says "%n file(s)".

class QCoreApplication;

namespace FRW {

// Installs the compiled-in English plural catalogue on the application,
// below every translation installed later (those win where they have a
// text). False when the build had no catalogue.
bool installEnglishPlurals(QCoreApplication *app);

}
