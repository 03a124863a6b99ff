/*
 * Opens a QML window for a list of conflicts. The QML type has to be registered before the
 * component is built, so the opening function registers it itself. The new object belongs to a
 * smart pointer until it has proved to be a window; from then on the application is its parent,
 * and hiding it deletes it.
 */
#include "gui/conflicts/conflictsqml.h"

#include "gui/conflicts/syncconflictsmodel.h"

#include <QtCore/QLoggingCategory>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>

#include <memory>

namespace FRW {

Q_LOGGING_CATEGORY(lcConflictsQml, "brimvale.gui.conflicts", QtInfoMsg)

void registerConflictsQmlTypes()
{
    // The flag is a plain static without a lock, so calls have to come from one thread.
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    registerActivityMetaTypes();
    qmlRegisterType<SyncConflictsModel>("com.brimvale.desktopclient", 1, 0, "SyncConflictsModel");
}

QQuickWindow *createResolveConflictsDialog(QQmlEngine *engine, const ActivityList &allConflicts)
{
    registerConflictsQmlTypes();
    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/qml/src/gui/conflicts/ResolveConflictsDialog.qml")));
    if (component.isError()) {
        qCWarning(lcConflictsQml) << component.errorString();
        return nullptr;
    }
    std::unique_ptr<QObject> object(
        component.createWithInitialProperties({{QStringLiteral("allConflicts"), QVariant::fromValue(allConflicts)}}));
    auto *window = qobject_cast<QQuickWindow *>(object.get());
    if (!window) {
        qCWarning(lcConflictsQml) << "The resolve-conflicts window could not be made:" << component.errorString();
        return nullptr;
    }
    object.release();
    // The cast picks QObject::setParent, which QWindow hides with its own overload for parent
    // windows.
    static_cast<QObject *>(window)->setParent(qApp);
    QObject::connect(window, &QWindow::visibleChanged, window, [window](bool visible) {
        if (!visible) {
            window->destroy();
            window->deleteLater();
        }
    });
    window->show();
    window->raise();
    window->requestActivate();
    return window;
}

}
