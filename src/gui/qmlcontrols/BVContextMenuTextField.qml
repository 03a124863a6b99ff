import QtQuick
import QtQuick.Controls

// A one-line text field with the usual editing menu on a right click.
TextField {
    id: root

    selectByMouse: true

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        cursorShape: Qt.IBeamCursor
        onClicked: function(mouse) {
            contextMenu.popup()
        }
    }

    Menu {
        id: contextMenu
        objectName: "textFieldContextMenu"

        MenuItem { text: qsTr("Undo"); enabled: !root.readOnly && root.canUndo; onTriggered: root.undo() }
        MenuItem { text: qsTr("Redo"); enabled: !root.readOnly && root.canRedo; onTriggered: root.redo() }
        MenuSeparator {}
        MenuItem { text: qsTr("Cut"); enabled: !root.readOnly && root.selectedText !== ""; onTriggered: root.cut() }
        MenuItem { text: qsTr("Copy"); enabled: root.selectedText !== ""; onTriggered: root.copy() }
        MenuItem { text: qsTr("Paste"); enabled: !root.readOnly && root.canPaste; onTriggered: root.paste() }
        MenuItem { text: qsTr("Delete"); enabled: !root.readOnly && root.selectedText !== ""; onTriggered: root.remove(root.selectionStart, root.selectionEnd) }
        MenuSeparator {}
        MenuItem { text: qsTr("Select All"); enabled: root.text !== ""; onTriggered: root.selectAll() }
    }
}
