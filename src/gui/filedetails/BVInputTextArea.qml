import QtQuick
import QtQuick.Controls
import Style

// A wrapping text area with a confirm button at its bottom right; the button
// finishes the editing.
TextArea {
    id: root

    wrapMode: TextEdit.Wrap
    selectByMouse: true
    rightPadding: submitButton.width + 4
    background: Rectangle {
        color: root.enabled ? palette.base : palette.window
        border.width: root.activeFocus ? 2 : 1
        border.color: root.activeFocus ? palette.highlight : palette.mid
        radius: 2
    }

    Button {
        id: submitButton
        objectName: root.objectName + "Submit"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 2
        width: 28
        height: 28
        flat: true
        icon.source: "image://svgimage-custom-color/confirm.svg/" + palette.buttonText
        icon.width: Style.smallIconSize
        icon.height: Style.smallIconSize
        Accessible.name: qsTr("Confirm")
        enabled: root.enabled && root.text !== ""
        onClicked: root.editingFinished()
    }
}
