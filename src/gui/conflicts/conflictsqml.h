#pragma once
// The resolve-conflicts window: its QML type registration and how a window
// is opened for a list of conflict activities.

#include "gui/activity/activity.h"

class QQmlEngine;
class QQuickWindow;

namespace FRW {

// Registers SyncConflictsModel in the module "com.brimvale.desktopclient" 1.0;
// safe to call more than once.
void registerConflictsQmlTypes();

// Opens a resolve-conflicts window in engine for the conflicts; the window
// deletes itself when it closes. Null when the window could not be made (the
// QML errors are logged).
QQuickWindow *createResolveConflictsDialog(QQmlEngine *engine, const ActivityList &allConflicts);

}
