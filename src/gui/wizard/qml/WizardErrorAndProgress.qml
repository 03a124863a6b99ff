import QtQuick
import QtQuick.Layouts
import Style
import "qrc:/qml/src/gui/qmlcontrols"

// The error line and the progress row of a login page.
ColumnLayout {
    id: root
    required property var controller
    property bool centred: false
    spacing: 6

    EnforcedPlainTextLabel {
        objectName: "errorLine"
        Layout.fillWidth: true
        visible: root.controller.errorText !== ""
        text: root.controller.errorText
        color: Style.wizardErrorText
        font.pixelSize: Style.pixelSize + 1
        wrapMode: Text.Wrap
        horizontalAlignment: root.centred ? Text.AlignHCenter : Text.AlignLeft
    }
    RowLayout {
        objectName: "progressRow"
        visible: root.controller.busy && root.controller.authStatusText !== ""
        spacing: 8
        Layout.alignment: root.centred ? Qt.AlignHCenter : Qt.AlignLeft

        BVBusyIndicator {
            running: parent.visible
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
            color: Style.wizardPrimaryText
            padding: 0
        }
        EnforcedPlainTextLabel {
            objectName: "progressText"
            text: root.controller.authStatusText
            color: Style.wizardSecondaryText
        }
    }
}
