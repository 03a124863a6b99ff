#pragma once
// One QML window of the program loaded as the tray loads it, driven by
// clicks on items found by object name, and pictured on request.

#include "gui/tray/trayqml.h"
#include "quickitems.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtCore/QVariantMap>
#include <QtTest/QTest>

#include <memory>

namespace GuiTest {

struct QuickWindowDriver
{
    std::unique_ptr<QQmlApplicationEngine> engine;

    void load(const QString &qml, const QVariantMap &properties)
    {
        engine = std::make_unique<QQmlApplicationEngine>();
        FRW::prepareTrayQmlEngine(engine.get());
        engine->setInitialProperties(properties);
        engine->load(QUrl(qml));
        QVERIFY(window());
        QVERIFY(QTest::qWaitForWindowExposed(window()));
    }

    QQuickWindow *window() const
    {
        return engine && !engine->rootObjects().isEmpty() ? qobject_cast<QQuickWindow *>(engine->rootObjects().first()) : nullptr;
    }

    QQuickItem *find(const QString &name) const { return findAnyItem(window()->contentItem(), name); }
    void click(QQuickItem *item) const { GuiTest::click(window(), item); }
    // A picture into $HALVIK_SCREENSHOT_DIR, when set.
    void shot(const QString &name) const { GuiTest::shot(window(), name); }
};

}
