#include "common/filesystemkeptaside.h"
#include "common/filesystembase.h"

#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>

#include <sys/stat.h>

#include <cerrno>

#include <unistd.h>

namespace FRW::FileSystem {

Q_LOGGING_CATEGORY(lcKeptAsideNote, "brimvale.sync.keptaside.note", QtInfoMsg)

namespace {
    // Ends every note: one without it was cut short by a crash and is not believed.
    constexpr char noteEnd = '\n';
    // One byte over the kept name, which leaves a byte of the name limit for it.
    constexpr QLatin1Char noteMark('~');

    // More than a name can hold is no note.
    constexpr qint64 noteMaxSize = 1024;
}

QString keptAsideOriginalName(const QString &fileName)
{
    static const QLatin1String marker(".~kept");
    if (!mayBeKeptAsideName(fileName))
        return {};
    const qsizetype markerAt = fileName.lastIndexOf(marker);
    const qsizetype digitsAt = markerAt + marker.size();
    const qsizetype digits = fileName.size() - digitsAt;
    // Beyond ".": at least one character of the name.
    if (markerAt < 2 || digits < 1 || digits > 4)
        return {};
    for (qsizetype i = digitsAt; i < fileName.size(); ++i) {
        if (fileName.at(i) < QLatin1Char('0') || fileName.at(i) > QLatin1Char('9'))
            return {};
    }
    const QString original = fileName.mid(1, markerAt - 1);
    // "." and ".." name no file of their own.
    if (original == QLatin1String(".") || original == QLatin1String(".."))
        return {};
    return original;
}

QString keptAsideNoteName(const QString &keptName)
{
    return keptName + noteMark;
}

QString keptNameOfNote(const QString &name)
{
    if (!name.endsWith(noteMark))
        return {};
    const QString keptName = name.chopped(1);
    return keptAsideOriginalName(keptName).isEmpty() ? QString() : keptName;
}

QString keptAsideNotedName(const QByteArray &note, const QString &cutName)
{
    if (cutName.isEmpty() || !note.endsWith(noteEnd) || note.count(noteEnd) != 1 || note.contains('\0'))
        return {};
    const QByteArray utf8 = note.chopped(1);
    const QString name = QString::fromUtf8(utf8);
    // A name cut to cutName, and one a folder can hold: a note of anything else is not trusted
    // with where a file goes.
    if (name.toUtf8() != utf8 || name.size() <= cutName.size() || !name.startsWith(cutName) || name.contains(QLatin1Char('/')))
        return {};
    return name;
}

bool writeKeptAsideNote(const QString &path, const QString &keptAt)
{
    const QString name = lastComponent(path).toString();
    const QString cut = keptAsideOriginalName(lastComponent(keptAt).toString());
    // Recovery looks only at kept names, and needs no note where the name is whole.
    if (cut.isEmpty() || cut == name)
        return true;
    QFile note(keptAsideNoteName(keptAt));
    // Durable before the move, so that no crash leaves the file moved and the note unwritten.
    const QByteArray content = name.toUtf8() + noteEnd;
    if (note.open(QIODevice::WriteOnly | QIODevice::Truncate) && note.write(content) == content.size() && note.flush()
        && ::fdatasync(note.handle()) == 0) {
        return true;
    }
    qCWarning(lcKeptAsideNote) << "Could not note the name of" << path << "beside" << keptAt << note.errorString();
    note.close();
    note.remove();
    return false;
}

void removeKeptAsideNote(const QString &keptAt)
{
    // Without a look first: one failed removal costs no more than the look.
    if (!keptAsideOriginalName(lastComponent(keptAt).toString()).isEmpty())
        ::unlink(QFile::encodeName(keptAsideNoteName(keptAt)).constData());
}

void removeNoteOfMovedKeptFile(const QString &keptAt)
{
    // Only a name surely free: a file still kept there, or one not looked at, needs its note.
    struct stat st;
    if (::lstat(QFile::encodeName(keptAt).constData(), &st) != 0 && errno == ENOENT)
        removeKeptAsideNote(keptAt);
}

QString keptAsideOwnName(const QString &folder, const QString &keptName)
{
    const QString cut = keptAsideOriginalName(keptName);
    if (cut.isEmpty())
        return {};
    QFile note(folder + keptAsideNoteName(keptName));
    if (!note.open(QIODevice::ReadOnly))
        return cut;
    const QString noted = keptAsideNotedName(note.read(noteMaxSize + 1), cut);
    if (noted.isEmpty()) {
        qCWarning(lcKeptAsideNote) << "Passing over the note beside" << folder + keptName << ": it names no file cut to" << cut;
        return cut;
    }
    return noted;
}

}
