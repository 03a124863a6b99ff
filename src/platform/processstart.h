#pragma once
// Starting a program detached (CreateProcess as QProcess::startDetached uses
// it). Nothing is run here: every start is recorded, and the result is the
// one a test set (by default the start succeeds).

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace platform {

struct ProcessStart
{
    QString program;
    QStringList arguments;
    QString workingDirectory;
};

bool startDetachedProcess(const QString &program, const QStringList &arguments, const QString &workingDirectory = QString());

// Tests: the result of the following starts, and the starts so far, oldest first.
void setProcessStartResult(bool started);
QList<ProcessStart> processStarts();
void clearProcessStarts();

}
