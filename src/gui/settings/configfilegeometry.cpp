// ConfigFile's window-geometry members, defined on the program's side where
// the widgets are, so that the sync library needs no widget module.
#include "libsync/config/configfile.h"
#include "common/asserts.h"

#include <QtCore/QSettings>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QWidget>

namespace FRW {

namespace {
    const QString geometryC = QStringLiteral("geometry");
}

// The object name is the settings group, so two widgets with the same name would overwrite each
// other's entry.
void ConfigFile::saveGeometry(QWidget *w)
{
    SOFT_ASSERT(!w->objectName().isNull());
    const auto s = settings();
    s->beginGroup(w->objectName());
    s->setValue(geometryC, w->saveGeometry());
    s->sync();
}

void ConfigFile::restoreGeometry(QWidget *w)
{
    // For an empty byte array Qt's restoreGeometry returns false and leaves the widget as it is.
    w->restoreGeometry(getValue(geometryC, w->objectName()).toByteArray());
}

void ConfigFile::saveGeometryHeader(QHeaderView *header)
{
    if (!header)
        return;
    SOFT_ASSERT(!header->objectName().isEmpty());
    const auto s = settings();
    s->beginGroup(header->objectName());
    // A header's state covers its section sizes and order, not a window position.
    s->setValue(geometryC, header->saveState());
    s->sync();
}

void ConfigFile::restoreGeometryHeader(QHeaderView *header)
{
    if (!header)
        return;
    SOFT_ASSERT(!header->objectName().isNull());
    const auto s = settings();
    s->beginGroup(header->objectName());
    // Group and key must match those in saveGeometryHeader, or the stored state is not found.
    header->restoreState(s->value(geometryC).toByteArray());
}

}
