#pragma once
// Finding and clicking the items of a QML window by object name, for the
// tests that drive windows on screen, and their pictures.

#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtQuickTest/quicktest.h>
#include <QtTest/QtTest>

namespace GuiTest {

// The items with the name in the tree below root (root included), in breadth
// order; with visibleOnly, hidden ones are passed over.
inline QList<QQuickItem *> findItems(QQuickItem *root, const QString &name, bool visibleOnly = true)
{
    QList<QQuickItem *> found;
    QList<QQuickItem *> queue {root};
    while (!queue.isEmpty()) {
        QQuickItem *item = queue.takeFirst();
        if (item->objectName() == name && (!visibleOnly || item->isVisible())) {
            found.append(item);
        }
        queue.append(item->childItems());
    }
    return found;
}

inline QQuickItem *findItem(QQuickItem *root, const QString &name, bool visibleOnly = true)
{
    const QList<QQuickItem *> found = findItems(root, name, visibleOnly);
    return found.isEmpty() ? nullptr : found.first();
}

// The first visible item with the name, else the first hidden one (for the
// tests that check that an item is hidden).
inline QQuickItem *findAnyItem(QQuickItem *root, const QString &name)
{
    QQuickItem *visible = findItem(root, name, true);
    return visible ? visible : findItem(root, name, false);
}

// A left click in the middle of the item, which must be shown. Positioners,
// lists and menus place their items only when the window polishes them for
// its next frame; until then a freshly opened item may still lie under or over
// another, so the click waits until nothing is left to lay out.
inline void click(QQuickWindow *window, QQuickItem *item)
{
    QVERIFY(item);
    QVERIFY(QQuickTest::qWaitForPolish(window));
    QVERIFY2(item->isVisible(), qPrintable(item->objectName()));
    const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
}

// The window's picture as <name>.png into $HALVIK_SCREENSHOT_DIR, when set.
inline void shot(QQuickWindow *window, const QString &name)
{
    const QString dir = qEnvironmentVariable("HALVIK_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QCoreApplication::processEvents();
        QVERIFY(window->grabWindow().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
}

// Types the text as key presses (QTest's string typing takes widgets only).
inline void typeText(QQuickWindow *window, const QString &text)
{
    for (const QChar c : text) {
        QTest::keyClick(window, c.toLatin1());
    }
}

}
