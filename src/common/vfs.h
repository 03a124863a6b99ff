#pragma once
// The virtual-file interface of a sync folder.

#include "common/lodixlib.h"
#include "common/result.h"

#include <QtCore/QObject>
#include <QtCore/QString>

namespace FRW {

class LODIX_EXPORT Vfs : public QObject
{
    Q_OBJECT

public:
    // How a folder keeps virtual files. The text names are what a folder's
    // settings store; they are not the plug-in names ("wincfapi" vs "cfapi").
    enum Mode {
        Off = 0,
        WithSuffix = 1,
        WindowsCfApi = 2,
        XAttr = 3,
    };
    Q_ENUM(Mode)

    explicit Vfs(QObject *parent = nullptr);
    ~Vfs() override;

    // The text name of a mode; anything outside the table gives "off".
    static QString modeToString(Mode mode);
    // "off", "suffix" and "wincfapi", exactly; anything else (also "xattr") is empty.
    static Optional<Mode> modeFromString(const QString &text);
};

}
