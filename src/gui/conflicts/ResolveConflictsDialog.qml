import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import com.brimvale.desktopclient

ApplicationWindow {
    id: conflictsDialog

    required property var allConflicts

    flags: Qt.Window | Qt.Dialog
    visible: true
    width: 600
    height: 300
    minimumWidth: 600
    minimumHeight: 300
    title: qsTr("Solve sync conflicts")
    color: systemPalette.base
    // The desktop's colours, light or dark, for every control of the window.
    palette.window: systemPalette.window
    palette.windowText: systemPalette.windowText
    palette.base: systemPalette.base
    palette.text: systemPalette.text
    palette.button: systemPalette.button
    palette.buttonText: systemPalette.buttonText
    palette.highlight: systemPalette.highlight
    palette.highlightedText: systemPalette.highlightedText
    palette.mid: systemPalette.mid
    palette.dark: systemPalette.dark
    palette.light: systemPalette.light

    SystemPalette {
        id: systemPalette
        colorGroup: SystemPalette.Active
    }
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    SyncConflictsModel {
        id: realModel
        objectName: "syncConflictsModel"
        conflictActivities: conflictsDialog.allConflicts
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 10
        spacing: 10

        Label {
            objectName: "conflictsHeading"
            Layout.fillWidth: true
            textFormat: Text.PlainText
            text: qsTr("%1 files in conflict", "indicate the number of conflicts to resolve", delegates.count).arg(delegates.count)
            wrapMode: Text.Wrap
            font.bold: true
            font.pixelSize: 20
        }

        Label {
            Layout.fillWidth: true
            textFormat: Text.PlainText
            text: qsTr("Choose if you want to keep the local version, server version, or both. If you choose both, the local file will have a number added to its name.")
            wrapMode: Text.WordWrap
            font.pixelSize: 15
        }

        RowLayout {
            Layout.fillWidth: true

            CheckBox {
                id: selectExisting
                objectName: "allLocalVersions"
                Layout.alignment: Qt.AlignVCenter
                text: qsTr("All local versions")
                checked: realModel.allConflictingSelected
                onToggled: {
                    realModel.selectAllConflicting(checked)
                    checked = Qt.binding(function() { return realModel.allConflictingSelected })
                }
            }

            CheckBox {
                id: selectConflicting
                objectName: "allServerVersions"
                Layout.alignment: Qt.AlignVCenter
                text: qsTr("All server versions")
                checked: realModel.allExistingsSelected
                onToggled: {
                    realModel.selectAllExisting(checked)
                    checked = Qt.binding(function() { return realModel.allExistingsSelected })
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 5
            Layout.rightMargin: 5
            color: palette.dark
            height: 1
        }

        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            ListView {
                id: delegates
                objectName: "conflictList"
                model: realModel

                delegate: ConflictDelegate {
                    width: delegates.width
                    height: 100
                }
            }
        }

        DialogButtonBox {
            Layout.fillWidth: true

            Button {
                objectName: "resolveButton"
                text: qsTr("Resolve conflicts")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
            Button {
                objectName: "cancelButton"
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }

            onAccepted: {
                realModel.applySolution()
                conflictsDialog.close()
            }
            onRejected: conflictsDialog.close()
        }
    }
}
