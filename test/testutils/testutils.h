#pragma once
// Fixtures shared by the tests.

#include <QtCore/QList>
#include <QtCore/QtGlobal>
#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

namespace TestUtils {

// Collects every message logged while it lives (from any thread), and still
// passes them on to the previous handler.
class MessageCollector
{
public:
    MessageCollector();
    ~MessageCollector();
    QStringList messages() const;
    bool contains(const QString &text) const;
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);
    mutable QMutex _mutex;
    QStringList _messages;
    QtMessageHandler _previous;
};

// The folder holding the built programs ("bin" of the build tree).
QString binaryDir();

// Writes a file whole; false if it cannot be written.
bool writeFile(const QString &path, const QByteArray &data);

// A file's bytes, or "<missing>" when it cannot be read (a comparison then
// shows which file is not there).
QByteArray fileContents(const QString &path);

// A folder holding copies of built plug-ins (by their file names in binaryDir()),
// made the application's only library path while the object lives, as the
// program finds them beside itself.
class PluginFolder
{
public:
    explicit PluginFolder(const QStringList &fileNames);
    ~PluginFolder();
    bool isValid() const { return _valid; }

private:
    QTemporaryDir _dir;
    QStringList _savedPaths;
    bool _valid = true;
};

// While it lives no trash can be made: the data folder (XDG_DATA_HOME) is a
// file, so nothing can be moved to the trash. The previous folder comes back
// when it ends, or earlier with restore().
class TrashUnavailable
{
public:
    TrashUnavailable();
    ~TrashUnavailable();
    bool isValid() const { return _valid; }
    void restore();

private:
    QTemporaryDir _dir;
    QByteArray _saved;
    bool _wasSet = false;
    bool _active = true;
    bool _valid = false;
};

// The events of an inotify descriptor as they arrive (a non-blocking one).
class InotifyEvents
{
public:
    explicit InotifyEvents(int fd)
        : _fd(fd)
    {
    }
    // Reads what there is; true once an event named name.
    bool named(const QByteArray &name);
    // Reads what there is; of each event named name so far, in order, its bits within mask.
    QList<quint32> masksOf(const QByteArray &name, quint32 mask);

private:
    void readAvailable();

    int _fd;
    QByteArray _seen;
};

// While it lives, no file of this process takes a byte more, as on a full disk: a write
// fails (with EFBIG) instead of signalling the process.
class NoFileWrites
{
public:
    NoFileWrites();
    ~NoFileWrites();
    bool isValid() const { return _valid; }

private:
    struct Saved;
    Saved *_saved;
    bool _valid = false;
};

// Points the settings file (through the XDG folders) at home and the
// platform's registry at registry, for the rest of the process.
void useTemporarySettings(const QString &home, const QString &registry);

}
