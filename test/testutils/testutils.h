#pragma once
// Fixtures shared by the tests.

#include <QtCore/QList>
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

// While it lives, the plug-in of the build tree with this base name (no
// ".so") is the only one the process finds.
class OnlyPluginOffered
{
public:
    explicit OnlyPluginOffered(const QString &baseName);
    ~OnlyPluginOffered();
    bool isOffered() const { return _offered; }

private:
    QTemporaryDir _dir;
    QStringList _savedPaths;
    bool _offered = false;
};

// Points the settings file (through the XDG folders) at home and the
// platform's registry at registry, for the rest of the process.
void useTemporarySettings(const QString &home, const QString &registry);

}
