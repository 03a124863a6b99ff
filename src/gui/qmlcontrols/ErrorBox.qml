import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style

// An error text in a box. By default a pale red box with a red stripe at its
// left (a window's own error line); framed, a thin red frame with rounded
// corners around a message from the server, beside the controls it concerns.
// The close button only signals: the user of the box decides what it clears.
Item {
    id: root

    property string text: ""
    property bool showCloseButton: false
    property bool framed: false

    signal closeButtonClicked()

    readonly property int padding: framed ? 8 : Style.smallSpacing * 2

    implicitHeight: Math.max(errorMessage.implicitHeight, closeButton.visible ? closeButton.implicitHeight : 0) + 2 * padding

    // The stripe look.
    Rectangle {
        anchors.fill: parent
        visible: !root.framed
        color: Style.errorBoxBackgroundColor
        opacity: 0.2
    }

    Rectangle {
        visible: !root.framed
        width: 4
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        color: Style.errorBoxBackgroundColor
    }

    // The framed look.
    Rectangle {
        anchors.fill: parent
        visible: root.framed
        radius: 4
        color: Qt.rgba(0.9, 0.2, 0.2, 0.12)
        border.color: "#e9322d"
        border.width: 1
    }

    RowLayout {
        anchors.fill: parent
        anchors.margins: root.padding
        anchors.leftMargin: root.framed ? root.padding : root.padding + 4
        spacing: 8

        EnforcedPlainTextLabel {
            id: errorMessage
            objectName: "errorMessage"
            Layout.fillWidth: true
            text: root.text
            wrapMode: root.framed ? Text.Wrap : Text.WordWrap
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

    // A server's message in the frame takes the text colour of the fields
    // around it; the stripe keeps the label's own colour.
    Binding {
        target: errorMessage
        property: "color"
        value: errorMessage.palette.text
        when: root.framed
    }
}
