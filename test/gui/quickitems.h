#pragma once
// Finding and clicking the items of a QML window by object name, for the
// tests that drive windows on screen.

#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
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

// A left click in the middle of the item.
inline void click(QQuickWindow *window, QQuickItem *item)
{
    QVERIFY(item);
    const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
}

// Types the text as key presses (QTest's string typing takes widgets only).
inline void typeText(QQuickWindow *window, const QString &text)
{
    for (const QChar c : text) {
        QTest::keyClick(window, c.toLatin1());
    }
}

}
