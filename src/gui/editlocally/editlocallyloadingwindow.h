#pragma once
// The small stay-on-top window "Opening file for local editing": at most one
// at a time, made from its QML in a QML engine of the caller's.

#include <QtCore/QPointer>
#include <QtCore/QString>

class QQmlEngine;
#include <QtQuick/QQuickWindow>

namespace FRW {

class EditLocallyLoadingWindow
{
public:
    // The window's QML, beside the tray's.
    static constexpr char qmlUrl[] = "qrc:/qml/src/gui/tray/EditFileLocallyLoadingDialog.qml";

    explicit EditLocallyLoadingWindow(QQmlEngine *engine);
    ~EditLocallyLoadingWindow();

    // Nothing when a window is open: it keeps its file name.
    void open(const QString &fileName);
    // The window is deleted later; nothing when none is open.
    void close();
    QQuickWindow *window() const { return _window; }

private:
    QQmlEngine *_engine;
    QPointer<QQuickWindow> _window;
};

}
