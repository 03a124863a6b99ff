import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import "qrc:/qml/src/gui/qmlcontrols"

// When later syncs ask first: large folders and external storage.
Popup {
    id: dialog
    objectName: "advancedOptionsDialog"
    required property var controller

    modal: true
    width: 360
    padding: 24
    background: Rectangle {
        radius: 12
        color: Style.wizardWindowBackground
        border.width: 1
        border.color: Style.wizardRowBorder
    }

    contentItem: ColumnLayout {
        Accessible.name: qsTr("Advanced options")
        spacing: 10

        EnforcedPlainTextLabel {
            text: qsTr("Advanced options")
            font.pixelSize: Style.pixelSize + 6
            font.bold: true
            color: Style.wizardPrimaryText
        }
        CheckBox {
            objectName: "askBeforeLargeFoldersCheckBox"
            visible: dialog.controller.showLargeFolderConfirmation
            text: qsTr("Ask before syncing folders larger than")
            checked: dialog.controller.askBeforeLargeFolders
            onToggled: dialog.controller.setAskBeforeLargeFolders(checked)
        }
        SpinBox {
            objectName: "largeFolderThresholdSpinBox"
            visible: dialog.controller.showLargeFolderConfirmation
            enabled: dialog.controller.askBeforeLargeFolders
            from: 0
            to: 1048576
            editable: true
            value: dialog.controller.largeFolderThresholdMb
            textFromValue: function(value, locale) { return qsTr("%1 MB").arg(value) }
            valueFromText: function(text, locale) { return parseInt(text) || 0 }
            Accessible.name: qsTr("Large folder threshold")
            onValueModified: dialog.controller.setLargeFolderThresholdMb(value)
        }
        CheckBox {
            objectName: "askBeforeExternalStorageCheckBox"
            visible: dialog.controller.showExternalStorageConfirmation
            text: qsTr("Ask before syncing external storage")
            checked: dialog.controller.askBeforeExternalStorage
            onToggled: dialog.controller.setAskBeforeExternalStorage(checked)
        }
        WizardButton {
            objectName: "advancedDoneButton"
            Layout.alignment: Qt.AlignRight
            primary: true
            text: qsTr("Done")
            onClicked: dialog.close()
        }
    }
}
