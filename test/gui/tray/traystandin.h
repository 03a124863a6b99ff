#pragma once
// The tray controller as the tray's QML windows call it ("Systray"), for
// windows tested on their own: it records what they ask of it, places nothing,
// opens no browser, and destroys a window handed back as the real one does.

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>

namespace CallTest {

class TrayStandIn : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool useNormalWindow MEMBER useNormalWindow CONSTANT)
public:
    bool useNormalWindow = false;
    QStringList calls;
    QStringList openedUrls;

    Q_INVOKABLE void forceWindowInit(QQuickWindow *window)
    {
        calls.append(QStringLiteral("forceWindowInit"));
        window->show();
        window->hide();
    }
    Q_INVOKABLE void positionNotificationWindow(QQuickWindow *) { calls.append(QStringLiteral("positionNotificationWindow")); }
    Q_INVOKABLE void openUrlInBrowser(const QString &url)
    {
        calls.append(QStringLiteral("openUrlInBrowser"));
        openedUrls.append(url);
    }
    Q_INVOKABLE void destroyDialog(QObject *window)
    {
        calls.append(QStringLiteral("destroyDialog"));
        if (auto *quickWindow = qobject_cast<QQuickWindow *>(window)) {
            quickWindow->destroy();
        }
        window->deleteLater();
    }

    // Registers this object as the module's "Systray" singleton (once per process).
    void install()
    {
        qmlRegisterSingletonInstance("com.brimvale.desktopclient", 1, 0, "Systray", this);
    }
};

}
