import QtQuick
import QtQuick.Layouts
import Style
import "qrc:/qml/src/gui/qmlcontrols"

// Waiting while the user logs in in the browser.
Item {
    id: page
    objectName: "browserAuthPage"
    required property var controller

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.margins: 24
        spacing: 14

        Image {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 72
            Layout.preferredHeight: 72
            sourceSize.width: 72
            sourceSize.height: 72
            source: "image://svgimage-custom-color/globe.svg/" + Style.wizardPrimaryButtonBackground
        }
        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: qsTr("Switch to your browser")
            font.pixelSize: Style.pixelSize + 8
            font.bold: true
            color: Style.wizardPrimaryText
            wrapMode: Text.Wrap
        }
        EnforcedPlainTextLabel {
            objectName: "authStatusLine"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            visible: text !== ""
            text: page.controller.authStatusText
            color: Style.wizardSecondaryText
            wrapMode: Text.Wrap
        }
        BVBusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
            visible: page.controller.busy || page.controller.authPolling
            running: visible
            color: Style.wizardPrimaryText
            padding: 0
        }
        EnforcedPlainTextLabel {
            objectName: "errorLine"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            visible: page.controller.errorText !== ""
            text: page.controller.errorText
            color: Style.wizardErrorText
            font.pixelSize: Style.pixelSize + 1
            wrapMode: Text.Wrap
        }
    }
}
