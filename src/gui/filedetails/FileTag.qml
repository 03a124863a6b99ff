import QtQuick
import QtQuick.Controls

Label {
    // The tag style's measures.
    readonly property int borderWidth: 1
    readonly property int cornerRadius: 9
    readonly property int innerSpacing: 4

    padding: innerSpacing
    elide: Text.ElideRight
    textFormat: Text.PlainText
    color: palette.text
    background: Rectangle {
        border.width: parent.borderWidth
        border.color: palette.dark
        radius: parent.cornerRadius
        color: palette.base
    }
}
