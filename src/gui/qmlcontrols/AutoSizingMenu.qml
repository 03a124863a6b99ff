import QtQuick
import QtQuick.Controls

// A menu as wide as its widest entry.
Menu {
    width: {
        let result = 0
        let padding = 0
        for (let i = 0; i < count; ++i) {
            const item = itemAt(i)
            if (!item) {
                continue
            }
            result = Math.max(item.contentItem ? item.contentItem.implicitWidth : item.implicitWidth, result)
            padding = Math.max(item.padding, padding)
        }
        return result + padding * 2
    }
}
