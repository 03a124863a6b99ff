#pragma once
// A hook on the suffix plug-in's last step before a placeholder moves onto its name.

#include "common/vfs.h"

#include <QtCore/QMetaMethod>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>

// The suffix the plug-in gives placeholders.
const QString suffix = QStringLiteral(".halvik-drive");

// Runs act each time the plug-in is about to move a placeholder onto its name, after every
// look a run takes at the file it stands for. Its signal is found by name: the plug-in's own
// classes are not linked into the tests.
class LandingHook : public QObject
{
    Q_OBJECT

public:
    LandingHook(FRW::Vfs *vfs, std::function<void(const QString &)> act)
        : _act(std::move(act))
    {
        const int signal = vfs->metaObject()->indexOfSignal("placeholderAboutToLand(QString)");
        const int slot = metaObject()->indexOfSlot("fire(QString)");
        connected = signal >= 0 && connect(vfs, vfs->metaObject()->method(signal), this, metaObject()->method(slot));
    }
    bool connected = false;

public slots:
    void fire(const QString &path) { _act(path); }

private:
    std::function<void(const QString &)> _act;
};
