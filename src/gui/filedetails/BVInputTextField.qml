import QtQuick
import QtQuick.Controls
import Style

// A text field with a confirm button at its right; the button and Enter both accept.
TextField {
    id: root

    property bool validInput: true
    readonly property alias submitButton: submitButton

    rightPadding: submitButton.width + 4
    selectByMouse: true

    Button {
        id: submitButton
        objectName: root.objectName + "Submit"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        height: parent.height - 4
        width: height
        flat: true
        icon.source: "image://svgimage-custom-color/confirm.svg/" + palette.buttonText
        icon.width: Style.smallIconSize
        icon.height: Style.smallIconSize
        Accessible.name: qsTr("Confirm")
        enabled: root.enabled && root.text !== "" && root.validInput
        onClicked: root.accepted()
    }
}
