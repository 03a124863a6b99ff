#pragma once
// Finding and clicking the items of a QML window by object name, for the
// tests that drive windows on screen, and their pictures.

#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtQuickTest/quicktest.h>
#include <QtTest/QTest>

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

// Whether the window is active with focusItem (when given, else any item)
// holding the keyboard focus. The display is shared with the other tests that
// run meanwhile: their windows take the focus from this one at any time, and
// an item keeps its focus but loses the active focus until this window is
// active again. While another window has it, this asks for it back and answers
// false: a wait on what happens only in the focused item (a list opening under
// a field as results come) asks for it with this.
inline bool hasKeyboardFocus(QQuickWindow *window, QQuickItem *focusItem = nullptr)
{
    if (!window->isActive()) {
        window->requestActivate();
        return false;
    }
    return focusItem ? focusItem->hasActiveFocus() : window->activeFocusItem() != nullptr;
}

// A key press into the item that has the keyboard focus. A key that comes
// while this window is not active is lost: the key waits until the window is
// active again with focusItem (when given) focused, and is then delivered at
// once, without an event in between that could take the focus.
[[nodiscard]] inline bool pressKey(QQuickWindow *window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
    QQuickItem *focusItem = nullptr)
{
    if (!QTest::qWaitFor([window, focusItem] { return hasKeyboardFocus(window, focusItem); }, 20000)) {
        qWarning() << "The window never had the keyboard focus for" << key << window << focusItem;
        return false;
    }
    QTest::keyClick(window, key, modifiers);
    return true;
}

// Types the text as key presses (QTest's string typing takes widgets only),
// all into the item that has the focus when typing starts.
[[nodiscard]] inline bool typeText(QQuickWindow *window, const QString &text)
{
    QPointer<QQuickItem> target;
    for (const QChar c : text) {
        const auto ready = [window, &target] {
            if (!hasKeyboardFocus(window)) {
                return false;
            }
            if (!target) {
                target = window->activeFocusItem();
            }
            return target && target->hasActiveFocus();
        };
        if (!QTest::qWaitFor(ready, 20000)) {
            qWarning() << "The window never had the keyboard focus; typed so far:" << text.left(&c - text.constData());
            return false;
        }
        QTest::keyClick(window, c.toLatin1());
    }
    return true;
}

}
