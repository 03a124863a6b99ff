import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.brimvale.desktopclient
import "qrc:/qml/src/gui/qmlcontrols"

// How the account's files live here, and where.
Item {
    id: page
    objectName: "syncOptionsPage"
    required property var controller

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 28
        anchors.rightMargin: 28
        anchors.topMargin: 24
        anchors.bottomMargin: 8
        spacing: 4

        Item {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 80
            Layout.preferredHeight: 80

            Rectangle {
                anchors.fill: parent
                radius: 40
                visible: avatar.status !== Image.Ready
                color: Style.wizardAvatarPlaceholder
                EnforcedPlainTextLabel {
                    anchors.centerIn: parent
                    text: page.controller.userDisplayName.charAt(0).toUpperCase()
                    font.pixelSize: Style.pixelSize + 22
                    font.bold: true
                    color: Style.wizardSelectedText
                }
            }
            Image {
                id: avatar
                anchors.fill: parent
                source: page.controller.avatarUrl
                sourceSize.width: 80
                sourceSize.height: 80
                fillMode: Image.PreserveAspectCrop
                cache: false
                visible: status === Image.Ready
            }
        }
        EnforcedPlainTextLabel {
            objectName: "userDisplayName"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: page.controller.userDisplayName
            font.pixelSize: Style.pixelSize + 6
            font.bold: true
            color: Style.wizardPrimaryText
            elide: Text.ElideRight
        }
        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: page.controller.serverDisplayName !== "" ? page.controller.serverDisplayName
                : page.controller.serverUrl.replace(/^https?:\/\//, "").replace(/\/$/, "")
            font.pixelSize: Style.pixelSize + 2
            color: Style.wizardSecondaryText
            elide: Text.ElideMiddle
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 16
            spacing: 8

            OptionRow {
                objectName: "virtualFilesOption"
                Layout.fillWidth: true
                visible: page.controller.canUseVirtualFiles
                title: page.controller.isUsingFileProvider ? qsTr("File Provider") : qsTr("Virtual files")
                description: qsTr("Download files on-demand")
                selected: page.controller.syncMode === AccountWizardController.VirtualFiles
                onClicked: page.controller.setSyncMode(AccountWizardController.VirtualFiles)
            }
            OptionRow {
                objectName: "syncEverythingOption"
                Layout.fillWidth: true
                enabled: page.controller.canUseClassicSync
                title: qsTr("Synchronize everything")
                description: page.controller.syncEverythingDescription
                selected: page.controller.syncMode === AccountWizardController.SyncEverything
                onClicked: page.controller.setSyncMode(AccountWizardController.SyncEverything)
            }
            OptionRow {
                objectName: "selectiveSyncOption"
                Layout.fillWidth: true
                enabled: page.controller.canUseClassicSync
                title: qsTr("Choose what to sync")
                selected: page.controller.syncMode === AccountWizardController.SelectiveSync
                onClicked: page.controller.openSelectiveSync()
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 14
            visible: page.controller.localSyncFolderRequired
            spacing: 6

            EnforcedPlainTextLabel {
                text: qsTr("Local sync folder")
                font.bold: true
                color: Style.wizardPrimaryText
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: Style.wizardFooterButtonHeight
                    radius: 6
                    border.width: 1
                    border.color: page.controller.localSyncFolderError !== "" ? Style.wizardErrorBorder : Style.wizardRowBorder
                    color: Style.wizardRowBackground
                    EnforcedPlainTextLabel {
                        objectName: "localSyncFolderLabel"
                        anchors.fill: parent
                        anchors.leftMargin: 10
                        anchors.rightMargin: 10
                        verticalAlignment: Text.AlignVCenter
                        text: page.controller.localSyncFolderDisplay
                        elide: Text.ElideMiddle
                        color: Style.wizardPrimaryText
                    }
                }
                WizardButton {
                    objectName: "chooseFolderButton"
                    text: qsTr("Choose")
                    Layout.preferredWidth: 96
                    Layout.preferredHeight: Style.wizardFooterButtonHeight
                    enabled: page.controller.canUseClassicSync
                    onClicked: page.controller.chooseLocalSyncFolder()
                }
            }
            EnforcedPlainTextLabel {
                objectName: "localSyncFolderFreeSpace"
                visible: text !== ""
                text: page.controller.localSyncFolderFreeSpace
                color: Style.wizardSecondaryText
            }
            EnforcedPlainTextLabel {
                objectName: "localSyncFolderError"
                Layout.fillWidth: true
                visible: text !== ""
                text: page.controller.localSyncFolderError
                color: Style.wizardErrorText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
        // Why "Done" did not get through (the remote folder, the account).
        WizardErrorAndProgress {
            Layout.fillWidth: true
            Layout.topMargin: 6
            controller: page.controller
        }
        Item { Layout.fillHeight: true }
    }
}
