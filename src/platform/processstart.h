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


// Runs a program with a raw argument text (the command line as CreateProcess
// takes it, not quoted again) and waits at most waitMs for it to end. Only the
// file manager is stood in for: "explorer.exe" with "/select,\"<path>\"" or
// "\"<path>\"" shows the item or opens the folder through the desktop's file
// manager (org.freedesktop.FileManager1 over D-Bus, else xdg-open of the
// folder, the path as one argument, no shell). Other programs are refused.
bool runProcessWithNativeArguments(const QString &program, const QString &nativeArguments, int waitMs);

struct NativeProcessRun
{
    QString program;
    QString nativeArguments;
    int waitMs;
};
// Tests: record the runs instead of acting on them (off by default).
void setRecordNativeProcessRuns(bool record);
QList<NativeProcessRun> nativeProcessRuns();
void clearNativeProcessRuns();

// The file manager's reading of its raw argument text: the quoted path and
// whether the item is to be selected in its folder. False when the text is
// not of that form.
bool parseFileManagerArguments(const QString &nativeArguments, QString *path, bool *select);

}
