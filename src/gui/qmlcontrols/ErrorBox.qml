import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import "qrc:/qml/src/gui/tray"

// An error text on a pale red box with a red stripe at its left.
Item {
    id: root

    property string text: ""
    property bool showCloseButton: false
    signal closeButtonClicked()

    implicitHeight: errorColumn.implicitHeight + 2 * Style.smallSpacing * 2

    Rectangle {
        anchors.fill: parent
        color: Style.errorBoxBackgroundColor
        opacity: 0.2
    }

    Rectangle {
        width: 4
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        color: Style.errorBoxBackgroundColor
    }

    ColumnLayout {
        id: errorColumn
        anchors.fill: parent
        anchors.margins: Style.smallSpacing * 2
        anchors.leftMargin: Style.smallSpacing * 2 + 4

        RowLayout {
            Layout.fillWidth: true
            visible: root.showCloseButton

            EnforcedPlainTextLabel {
                Layout.fillWidth: true
                text: qsTr("Error")
                font.bold: true
            }

            Button {
                text: "×"
                flat: true
                onClicked: root.closeButtonClicked()
            }
        }

        EnforcedPlainTextLabel {
            objectName: "errorMessage"
            Layout.fillWidth: true
            text: root.text
            wrapMode: Text.WordWrap
        }
    }
}
