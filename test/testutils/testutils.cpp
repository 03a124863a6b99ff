#include "testutils/testutils.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMutexLocker>

namespace TestUtils {

namespace {
    MessageCollector *activeCollector = nullptr;
}

MessageCollector::MessageCollector()
{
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

OnlyPluginOffered::OnlyPluginOffered(const QString &baseName)
    : _savedPaths(QCoreApplication::libraryPaths())
{
    const QString fileName = baseName + QStringLiteral(".so");
    _offered = QFile::copy(binaryDir() + QLatin1Char('/') + fileName, _dir.filePath(fileName));
    QCoreApplication::setLibraryPaths({_dir.path()});
}

OnlyPluginOffered::~OnlyPluginOffered()
{
    QCoreApplication::setLibraryPaths(_savedPaths);
}

void useTemporarySettings(const QString &home, const QString &registry)
{
    qputenv("XDG_DATA_HOME", QFile::encodeName(home + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/config")));
    qputenv("HALVIK_REGISTRY_DIR", QFile::encodeName(registry));
}

}
