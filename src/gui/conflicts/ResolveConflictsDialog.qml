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
    // At least one whole row shows between the fixed parts, whatever the
    // fonts: the window grows past 600 by 300 where they need more.
    minimumWidth: 600
    minimumHeight: Math.max(300, content.implicitHeight + 2 * content.anchors.margins)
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

    readonly property int rowHeight: 100
    // The first row's own height: taller than rowHeight where its texts
    // wrap, and then the list's least height, so that one row shows whole
    // and a single conflict needs no scrolling.
    property real firstRowHeight: rowHeight

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 10
        spacing: 6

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
            objectName: "conflictScroller"
            Layout.fillWidth: true
            Layout.fillHeight: true
            // The layout's own height counts one row of the list.
            Layout.minimumHeight: Math.max(conflictsDialog.rowHeight, conflictsDialog.firstRowHeight)
            Layout.preferredHeight: Math.max(conflictsDialog.rowHeight, conflictsDialog.firstRowHeight)
            clip: true
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            ListView {
                id: delegates
                objectName: "conflictList"
                model: realModel
                // When not every conflict fits, the bar stays in sight: the user
                // must see that more rows follow, not only while scrolling. When
                // all fit it is off ("as needed" kept it in sight for seconds
                // after the list's first layout).
                ScrollBar.vertical: ScrollBar {
                    objectName: "conflictScrollBar"
                    policy: delegates.contentHeight > delegates.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                }

                delegate: ConflictDelegate {
                    width: delegates.width
                    height: Math.max(conflictsDialog.rowHeight, implicitHeight)
                    onHeightChanged: if (index === 0) conflictsDialog.firstRowHeight = height
                    Component.onCompleted: if (index === 0) conflictsDialog.firstRowHeight = height
                }
            }
        }

        DialogButtonBox {
            objectName: "conflictButtons"
            Layout.fillWidth: true
            // The window's own background shows through: no band of another
            // colour under the buttons, and no room lost around them.
            padding: 0
            background: null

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
