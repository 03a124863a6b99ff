import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: root

    required property var model
    required property int index
    required property string existingFileName
    required property string existingSize
    required property string conflictSize
    required property string existingDate
    required property string conflictDate
    required property bool existingSelected
    required property bool conflictSelected
    required property url existingPreviewUrl
    required property url conflictPreviewUrl

    objectName: "conflictRow" + index
    implicitHeight: rowContent.implicitHeight

    ColumnLayout {
        id: rowContent
        anchors.fill: parent

        Label {
            Layout.fillWidth: true
            textFormat: Text.PlainText
            text: root.existingFileName
            elide: Text.ElideRight
            font.bold: true
            font.pixelSize: 15
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.bottomMargin: 8

            ConflictItemFileInfo {
                objectName: "localVersion"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                itemSelected: root.conflictSelected
                itemPreviewUrl: root.conflictPreviewUrl
                itemVersionLabel: qsTr("Local version")
                itemDateLabel: root.conflictDate
                itemFileSizeLabel: root.conflictSize
                onSelectedChanged: root.model.conflictSelected = requestedSelection
            }

            ConflictItemFileInfo {
                objectName: "serverVersion"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                itemSelected: root.existingSelected
                itemPreviewUrl: root.existingPreviewUrl
                itemVersionLabel: qsTr("Server version")
                itemDateLabel: root.existingDate
                itemFileSizeLabel: root.existingSize
                onSelectedChanged: root.model.existingSelected = requestedSelection
            }
        }
    }
}
