#include "common/vfs.h"

namespace FRW {

Vfs::Vfs(QObject *parent)
    : QObject(parent)
{
}

Vfs::~Vfs() = default;

QString Vfs::modeToString(Mode mode)
{
    switch (mode) {
    case Off:
        return QStringLiteral("off");
    case WithSuffix:
        return QStringLiteral("suffix");
    case WindowsCfApi:
        return QStringLiteral("wincfapi");
    case XAttr:
        return QStringLiteral("xattr");
    }
    return QStringLiteral("off");
}

Optional<Vfs::Mode> Vfs::modeFromString(const QString &text)
{
    if (text == QLatin1String("off"))
        return Off;
    if (text == QLatin1String("suffix"))
        return WithSuffix;
    if (text == QLatin1String("wincfapi"))
        return WindowsCfApi;
    return {};
}

}
