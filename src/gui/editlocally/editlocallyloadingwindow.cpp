/*
 * Makes the loading window from its QML and holds it through a guarded pointer, so a window
 * destroyed elsewhere counts as none open and open() can make another.
 */
#include "gui/editlocally/editlocallyloadingwindow.h"

#include <QtCore/QLoggingCategory>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>

namespace FRW {

Q_LOGGING_CATEGORY(lcEditLocallyLoadingWindow, "brimvale.gui.editlocallymanager", QtInfoMsg)

EditLocallyLoadingWindow::EditLocallyLoadingWindow(QQmlEngine *engine)
    : _engine(engine)
{
}

EditLocallyLoadingWindow::~EditLocallyLoadingWindow()
{
    delete _window.data();
}

void EditLocallyLoadingWindow::open(const QString &fileName)
{
    if (_window || !_engine) {
        return;
    }
    qCDebug(lcEditLocallyLoadingWindow) << "Opening a file local editing dialog...";
    QQmlComponent component(_engine, QUrl(QLatin1String(qmlUrl)));
    QObject *object = component.createWithInitialProperties({{QStringLiteral("fileName"), fileName}});
    _window = qobject_cast<QQuickWindow *>(object);
    // Both a failed load and a root object that is not a QQuickWindow end here; in the second case
    // object is not null and has to be freed.
    if (!_window) {
        qCWarning(lcEditLocallyLoadingWindow) << component.errorString();
        delete object;
    }
}

void EditLocallyLoadingWindow::close()
{
    if (!_window) {
        return;
    }
    qCDebug(lcEditLocallyLoadingWindow) << "Closing a file local editing dialog...";
    _window->hide();
    _window->deleteLater();
    // Cleared at once, so open() can make a new window before the old one is really deleted.
    _window.clear();
}

}
