/*
 * Most helpers here change something that belongs to the whole process, such as the message
 * handler, the library paths, an environment variable or the file size limit. The guard objects
 * save the old value in their constructor and put it back in their destructor, so nested guards
 * have to end in reverse order. useTemporarySettings() has no such counterpart: its variables stay
 * set. The others find, read and write files or decode inotify events.
 */
#include "testutils/testutils.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMutexLocker>

#include <csignal>
#include <cstring>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

namespace TestUtils {

namespace {
    // Qt's message handler is a plain function without an object, so it finds the collector
    // through this pointer. There is room for one collector at a time.
    MessageCollector *activeCollector = nullptr;
}

MessageCollector::MessageCollector()
{
    // Set before the handler is installed, so that the first message already finds its collector.
    activeCollector = this;
    _previous = qInstallMessageHandler(&MessageCollector::handler);
}

MessageCollector::~MessageCollector()
{
    qInstallMessageHandler(_previous);
    activeCollector = nullptr;
}

void MessageCollector::handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (auto *self = activeCollector) {
        {
            QMutexLocker lock(&self->_mutex);
            self->_messages.append(message);
        }
        // Passed on after the lock is released, so a slow previous handler does not block readers
        // of the list.
        if (self->_previous)
            self->_previous(type, context, message);
    }
}

QStringList MessageCollector::messages() const
{
    QMutexLocker lock(&_mutex);
    return _messages;
}

bool MessageCollector::contains(const QString &text) const
{
    QMutexLocker lock(&_mutex);
    for (const auto &m : _messages) {
        if (m.contains(text))
            return true;
    }
    return false;
}

void MessageCollector::clear()
{
    QMutexLocker lock(&_mutex);
    _messages.clear();
}

QString binaryDir()
{
    const auto fromEnv = qEnvironmentVariable("HALVIK_BINARY_DIR");
    if (!fromEnv.isEmpty())
        return fromEnv + QStringLiteral("/bin");
    return QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).absolutePath();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray fileContents(const QString &path)
{
    // The marker text keeps an unreadable file from passing as an empty one in a comparison.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

PluginFolder::PluginFolder(const QStringList &fileNames)
    : _savedPaths(QCoreApplication::libraryPaths())
{
    // One failure makes _valid false for good, and the remaining copies are skipped.
    for (const auto &name : fileNames)
        _valid = _valid && _dir.isValid() && QFile::copy(binaryDir() + QLatin1Char('/') + name, _dir.filePath(name));
    QCoreApplication::setLibraryPaths({_dir.path()});
}

PluginFolder::~PluginFolder()
{
    QCoreApplication::setLibraryPaths(_savedPaths);
}

TrashUnavailable::TrashUnavailable()
    : _saved(qgetenv("XDG_DATA_HOME"))
    , _wasSet(qEnvironmentVariableIsSet("XDG_DATA_HOME"))
{
    // A plain file takes the place of the data folder, so no trash folder can be created below it.
    QFile blocker(_dir.filePath(QStringLiteral("data")));
    _valid = _dir.isValid() && blocker.open(QIODevice::WriteOnly);
    qputenv("XDG_DATA_HOME", QFile::encodeName(blocker.fileName()));
}

TrashUnavailable::~TrashUnavailable()
{
    restore();
}

void TrashUnavailable::restore()
{
    if (!_active)
        return;
    _active = false;
    // An unset variable and an empty one both read as empty, hence the separate flag.
    if (_wasSet)
        qputenv("XDG_DATA_HOME", _saved);
    else
        qunsetenv("XDG_DATA_HOME");
}

void InotifyEvents::readAvailable()
{
    // The descriptor has to be non-blocking, or read() would wait once the queue is empty. Bytes
    // are kept, so later queries still see earlier events.
    char buffer[4096];
    for (ssize_t n; (n = read(_fd, buffer, sizeof(buffer))) > 0;)
        _seen.append(buffer, int(n));
}

bool InotifyEvents::named(const QByteArray &name)
{
    readAvailable();
    // Searches the raw bytes, so "a.txt" is also found in "aa.txt"; masksOf() compares whole
    // names.
    return _seen.contains(name);
}

QList<quint32> InotifyEvents::masksOf(const QByteArray &name, quint32 mask)
{
    readAvailable();
    QList<quint32> masks;
    for (qsizetype at = 0; at + qsizetype(sizeof(inotify_event)) <= _seen.size();) {
        inotify_event event {};
        // Copied out because a record in the byte array need not be aligned for the struct.
        memcpy(&event, _seen.constData() + at, sizeof event);
        const char *eventName = _seen.constData() + at + sizeof event;
        if (event.len > 0 && QByteArray(eventName) == name)
            masks.append(event.mask & mask);
        // The length includes the null padding after the name: a 16-byte header with a length of
        // 16 puts the next record 32 bytes on.
        at += qsizetype(sizeof event + event.len);
    }
    return masks;
}

struct NoFileWrites::Saved
{
    rlimit limit {};
    void (*handler)(int) = SIG_DFL;
};

NoFileWrites::NoFileWrites()
    : _saved(new Saved)
{
    if (::getrlimit(RLIMIT_FSIZE, &_saved->limit) != 0)
        return;
    // Ignoring the signal makes a write over the limit fail with an error instead of ending the
    // process.
    _saved->handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit none = _saved->limit;
    // Only the soft limit drops; the unchanged hard limit lets the destructor raise it again.
    none.rlim_cur = 0;
    _valid = ::setrlimit(RLIMIT_FSIZE, &none) == 0;
}

NoFileWrites::~NoFileWrites()
{
    if (_valid)
        ::setrlimit(RLIMIT_FSIZE, &_saved->limit);
    ::signal(SIGXFSZ, _saved->handler);
    delete _saved;
}

void useTemporarySettings(const QString &home, const QString &registry)
{
    qputenv("XDG_DATA_HOME", QFile::encodeName(home + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/config")));
    qputenv("HALVIK_REGISTRY_DIR", QFile::encodeName(registry));
}

}
