#pragma once
// The diagnostic zip a user hands to support: the log files, the command line,
// the build description and a note on what is left out. Log text and command
// line are redacted (credentials, tokens, file paths) before they are stored.

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>

class QWidget;

namespace FRW {

// Asks for the destination and writes the archive; tells the user the outcome.
void exportDebugArchive(QWidget *parent);

namespace DebugArchive {
    // Per log file and per redacted text.
    constexpr qint64 sizeCap = 20971520;

    // (absolute local path, name inside the archive) of the log files.
    QList<QPair<QString, QString>> createFileList();
    // Writes the archive through a private temporary file; a failure shows its
    // box, leaves no temporary file behind and returns false.
    bool createDebugArchive(const QString &destination);
    // The first 20 MiB of the text as UTF-8, with secrets and paths blanked.
    QByteArray redactDiagnosticData(const QByteArray &data);
    // The command line as stored: the value of "--apppassword" blanked as a
    // whole, then the joined line redacted.
    QByteArray redactedCommandLine(const QStringList &arguments);
}

}
