import QtQuick
import QtQuick.Controls
import Style
import "qrc:/qml/src/gui/qmlcontrols"

// The reply field under a chat notification.
BVContextMenuTextField {
    id: root

    property color accentColor: palette.highlight
    signal sendReply(string reply)

    function sendReplyMessage() {
        if (text !== "") {
            root.sendReply(text)
        }
    }

    objectName: "parloReplyField"
    height: Style.parloReplyTextFieldPreferredHeight
    placeholderText: qsTr("Reply to …")
    verticalAlignment: Qt.AlignVCenter
    rightPadding: sendButton.width + Style.smallSpacing
    onAccepted: sendReplyMessage()

    background: Rectangle {
        border.color: palette.dark
        radius: Style.trayWindowRadius
        color: palette.base
    }

    Button {
        id: sendButton
        objectName: "parloReplySendButton"
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: Style.parloReplyTextFieldPreferredWidth * 0.12
        flat: true
        opacity: 0.8
        enabled: root.text !== ""
        icon.source: "image://svgimage-custom-color/send.svg/" + palette.dark
        icon.color: hovered || !enabled ? palette.dark : root.accentColor
        ToolTip.visible: hovered
        ToolTip.text: qsTr("Send reply to chat message")
        onClicked: root.sendReplyMessage()
    }
}
