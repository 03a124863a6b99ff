import QtQuick
import QtQuick.Controls
import Style
import QtQuick.Layouts

// A message from the server, in a red frame, with a button that clears it.
Rectangle {
    id: root

    property alias text: errorMessage.text
    property bool showCloseButton: false

    signal closeButtonClicked

    implicitHeight: Math.max(errorMessage.implicitHeight, closeButton.visible ? closeButton.implicitHeight : 0) + 16
    radius: 4
    color: Qt.rgba(0.9, 0.2, 0.2, 0.12)
    border.color: "#e9322d"
    border.width: 1

    RowLayout {
        anchors.fill: parent
        anchors.margins: 8
        spacing: 8

        Label {
            id: errorMessage
            objectName: "errorMessage"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: palette.text
        }

        Button {
            id: closeButton
            objectName: "errorBoxCloseButton"
            Layout.alignment: Qt.AlignTop
            visible: root.showCloseButton
            flat: true
            icon.source: "image://svgimage-custom-color/clear.svg/" + palette.buttonText
            icon.width: Style.smallIconSize
            icon.height: Style.smallIconSize
            Accessible.name: qsTr("Close")
            implicitWidth: 28
            implicitHeight: 28
            onClicked: root.closeButtonClicked()
        }
    }
}
