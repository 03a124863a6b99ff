import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.brimvale.desktopclient
import "qrc:/qml/src/gui/qmlcontrols"

// "Edit share": the settings of one share or link. Every change is one
// request; a field waits (disabled, busy) until the row shows the server's answer.
Page {
    id: root

    signal closeShareDetails
    signal deleteShare
    signal createNewLinkShare
    signal toggleHideDownload(bool enable)
    signal toggleAllowEditing(bool enable)
    signal toggleAllowResharing(bool enable)
    signal togglePasswordProtect(bool enable)
    signal toggleExpirationDate(bool enable)
    signal permissionModeChanged(int permissionMode)
    signal setLinkShareLabel(string label)
    signal setExpireDate(var milliseconds)
    signal setPassword(string password)
    signal setNote(string note)

    property var shareModelData: ({})
    property FileDetails fileDetails: null
    property bool canCreateLinkShares: true
    property bool serverAllowsResharing: true
    property bool backgroundsVisible: true
    property color accentColor: Style.bvBlue

    readonly property var share: shareModelData.share
    readonly property string note: shareModelData.note ?? ""
    readonly property string password: shareModelData.password ?? ""
    readonly property var expireDate: shareModelData.expireDate
    readonly property var enforcedMaximumExpireDate: shareModelData.enforcedMaximumExpireDate
    readonly property string linkShareLabel: shareModelData.linkShareLabel ?? ""
    readonly property string link: shareModelData.link ? shareModelData.link.toString() : ""
    readonly property bool resharingAllowed: shareModelData.resharingAllowed
    readonly property bool editingAllowed: shareModelData.editingAllowed
    readonly property bool hideDownload: shareModelData.hideDownload
    readonly property bool noteEnabled: shareModelData.noteEnabled
    readonly property bool expireDateEnabled: shareModelData.expireDateEnabled
    readonly property bool expireDateEnforced: shareModelData.expireDateEnforced
    readonly property bool passwordProtectEnabled: shareModelData.passwordProtectEnabled
    readonly property bool passwordEnforced: shareModelData.passwordEnforced
    readonly property bool isSharePermissionChangeInProgress: shareModelData.isSharePermissionChangeInProgress
    readonly property bool isHideDownloadInProgress: shareModelData.isHideDownloadInProgress
    readonly property int currentPermissionMode: shareModelData.currentPermissionMode
    readonly property int shareType: shareModelData.shareType
    readonly property int sharedItemType: shareModelData.sharedItemType

    readonly property bool isLinkShare: shareType === ShareModel.ShareTypeLink
    readonly property bool isEmailShare: shareType === ShareModel.ShareTypeEmail
    readonly property bool shareSupportsPassword: isLinkShare || isEmailShare
    readonly property bool isFolderItem: sharedItemType === ShareModel.SharedItemTypeFolder
    readonly property bool isEncryptedItem: sharedItemType === ShareModel.SharedItemTypeEncryptedFile
        || sharedItemType === ShareModel.SharedItemTypeEncryptedFolder
        || sharedItemType === ShareModel.SharedItemTypeEncryptedTopLevelFolder

    property bool waitingForExpireDateEnabledChange: false
    property bool waitingForPasswordProtectEnabledChange: false
    property bool waitingForExpireDateChange: false
    property bool waitingForLinkShareLabelChange: false
    property bool waitingForPasswordChange: false
    property bool waitingForNoteChange: false

    readonly property string passwordPlaceholder: "●●●●●●●●●●"
    readonly property int standardSpacing: Style.standardSpacing
    readonly property color iconColor: palette.text

    // The picture at the left of a field, in the text colour.
    component FieldIcon: Image {
        property string name
        Layout.preferredWidth: Style.activityListButtonIconSize
        Layout.preferredHeight: Style.activityListButtonIconSize
        Layout.alignment: Qt.AlignVCenter
        sourceSize.width: Style.activityListButtonIconSize
        sourceSize.height: Style.activityListButtonIconSize
        source: "image://svgimage-custom-color/" + name + "/" + root.iconColor
    }

    objectName: "shareDetailsPage"
    padding: standardSpacing * 2

    // Escape goes back, as the close button does, wherever the focus is in
    // the page (an open popup takes its own Escape first).
    focus: true
    Keys.onEscapePressed: root.closeShareDetails()
    StackView.onActivated: forceActiveFocus()

    background: Rectangle {
        color: palette.base
        visible: root.backgroundsVisible
    }

    function resetNoteField() {
        noteTextArea.text = root.note;
        waitingForNoteChange = false;
    }
    function resetLinkShareLabelField() {
        linkShareLabelField.text = root.linkShareLabel;
        waitingForLinkShareLabelChange = false;
    }
    function resetPasswordField() {
        passwordField.text = root.password !== "" ? root.password : root.passwordPlaceholder;
        waitingForPasswordChange = false;
    }
    function resetExpireDateField() {
        expireDateField.dateInMs = root.expireDate ?? 0;
        expireDateField.updateText();
        waitingForExpireDateChange = false;
    }
    function resetNoteEnabled() {
        noteCheckBox.checked = root.noteEnabled;
        waitingForNoteChange = false;
    }
    function resetExpireDateEnabled() {
        expireDateCheckBox.checked = root.expireDateEnabled;
        waitingForExpireDateEnabledChange = false;
    }
    function resetPasswordProtectEnabled() {
        passwordProtectCheckBox.checked = root.passwordProtectEnabled;
        waitingForPasswordProtectEnabledChange = false;
    }
    function resetMenu() {
        resetNoteField();
        resetLinkShareLabelField();
        resetPasswordField();
        resetExpireDateField();
        resetNoteEnabled();
        resetExpireDateEnabled();
        resetPasswordProtectEnabled();
        editingAllowedCheckBox.checked = root.editingAllowed;
        resharingCheckBox.checked = root.resharingAllowed;
        hideDownloadCheckBox.checked = root.hideDownload;
    }
    function showPasswordSetError(message) {
        passwordErrorBox.text = message !== "" ? message : qsTr("An error occurred setting the share password.");
    }

    onNoteChanged: resetNoteField()
    onPasswordChanged: resetPasswordField()
    onLinkShareLabelChanged: resetLinkShareLabelField()
    onExpireDateChanged: resetExpireDateField()
    onNoteEnabledChanged: resetNoteEnabled()
    onExpireDateEnabledChanged: resetExpireDateEnabled()
    onPasswordProtectEnabledChanged: resetPasswordProtectEnabled()
    onShareChanged: resetMenu()
    onResharingAllowedChanged: resharingCheckBox.checked = root.resharingAllowed
    onEditingAllowedChanged: editingAllowedCheckBox.checked = root.editingAllowed
    onHideDownloadChanged: hideDownloadCheckBox.checked = root.hideDownload
    Component.onCompleted: resetMenu()

    header: GridLayout {
        columns: 3
        rows: 2
        columnSpacing: root.standardSpacing
        rowSpacing: 2

        Item {
            Layout.rowSpan: 2
            Layout.preferredWidth: Style.trayListItemIconSize
            Layout.preferredHeight: Style.trayListItemIconSize
            Layout.topMargin: root.standardSpacing * 2
            Layout.leftMargin: root.standardSpacing * 2
            Layout.alignment: Qt.AlignTop
            Image {
                id: headerIcon
                anchors.fill: parent
                source: root.fileDetails ? root.fileDetails.iconUrl : ""
                sourceSize.width: width
                sourceSize.height: height
            }
            Rectangle {
                anchors.fill: parent
                visible: headerIcon.status !== Image.Ready
                radius: 4
                color: "transparent"
                border.width: 2
                border.color: palette.mid
                Label {
                    anchors.centerIn: parent
                    text: root.fileDetails && root.fileDetails.isFolder ? "▤" : "≡"
                    color: palette.mid
                    font.bold: true
                }
            }
        }
        Label {
            objectName: "shareDetailsTitle"
            Layout.fillWidth: true
            Layout.topMargin: root.standardSpacing * 2
            text: qsTr("Edit share")
            font.bold: true
            elide: Text.ElideRight
            color: palette.text
        }
        Button {
            objectName: "shareDetailsCloseButton"
            Layout.rowSpan: 2
            Layout.preferredWidth: Style.activityListButtonHeight
            Layout.preferredHeight: Style.activityListButtonHeight
            Layout.topMargin: root.standardSpacing * 2
            Layout.rightMargin: root.standardSpacing * 2
            Layout.alignment: Qt.AlignTop
            flat: true
            icon.source: "image://svgimage-custom-color/clear.svg/" + palette.buttonText
            icon.width: Style.activityListButtonIconSize
            icon.height: Style.activityListButtonIconSize
            Accessible.name: qsTr("Close")
            onClicked: root.closeShareDetails()
        }
        Label {
            objectName: "shareDetailsFileName"
            Layout.fillWidth: true
            text: root.fileDetails ? root.fileDetails.name : ""
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: palette.text
            opacity: 0.7
        }
    }

    ScrollView {
        id: scrollView
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            width: scrollView.availableWidth
            spacing: root.standardSpacing / 2

            // 1. The link's label.
            RowLayout {
                Layout.fillWidth: true
                visible: root.isLinkShare
                FieldIcon { objectName: "linkShareLabelIcon"; name: "label.svg" }
                BVInputTextField {
                    id: linkShareLabelField
                    objectName: "linkShareLabelField"
                    Layout.fillWidth: true
                    placeholderText: qsTr("Share label")
                    enabled: !root.waitingForLinkShareLabelChange
                    onAccepted: {
                        if (text !== root.linkShareLabel) {
                            root.setLinkShareLabel(text);
                            root.waitingForLinkShareLabelChange = true;
                        }
                    }
                    BusyIndicator {
                        anchors.centerIn: parent
                        height: parent.height
                        width: height
                        running: root.waitingForLinkShareLabelChange
                        visible: running
                    }
                }
            }

            // 2. A file: editing or not.
            CheckBox {
                id: editingAllowedCheckBox
                objectName: "editingAllowedCheckBox"
                Layout.fillWidth: true
                visible: !root.isFolderItem && !root.isEncryptedItem
                text: qsTr("Allow upload and editing")
                enabled: !root.isSharePermissionChangeInProgress
                onClicked: root.toggleAllowEditing(checked)
            }

            // 3. A folder: the three modes and resharing.
            ColumnLayout {
                objectName: "permissionModes"
                Layout.fillWidth: true
                visible: root.isFolderItem && !root.isEncryptedItem
                spacing: 0

                ButtonGroup { id: permissionModeGroup }
                RadioButton {
                    objectName: "viewOnlyRadioButton"
                    ButtonGroup.group: permissionModeGroup
                    text: qsTr("View only")
                    checked: root.currentPermissionMode === ShareModel.ModeViewOnly
                    enabled: !root.isSharePermissionChangeInProgress
                    onClicked: root.permissionModeChanged(ShareModel.ModeViewOnly)
                }
                RadioButton {
                    objectName: "uploadEditingRadioButton"
                    ButtonGroup.group: permissionModeGroup
                    text: qsTr("Allow upload and editing")
                    checked: root.currentPermissionMode === ShareModel.ModeUploadAndEditing
                    enabled: !root.isSharePermissionChangeInProgress
                    onClicked: root.permissionModeChanged(ShareModel.ModeUploadAndEditing)
                }
                RadioButton {
                    objectName: "fileDropRadioButton"
                    ButtonGroup.group: permissionModeGroup
                    text: qsTr("File drop (upload only)")
                    checked: root.currentPermissionMode === ShareModel.ModeFileDropOnly
                    enabled: !root.isSharePermissionChangeInProgress
                    onClicked: root.permissionModeChanged(ShareModel.ModeFileDropOnly)
                }
                CheckBox {
                    id: resharingCheckBox
                    objectName: "resharingCheckBox"
                    visible: root.serverAllowsResharing
                    enabled: root.serverAllowsResharing && !root.isSharePermissionChangeInProgress
                    text: qsTr("Allow resharing")
                    onClicked: root.toggleAllowResharing(checked)
                }
                BusyIndicator {
                    Layout.alignment: Qt.AlignHCenter
                    running: root.isSharePermissionChangeInProgress
                    visible: running
                }
            }

            // 4. Hide download.
            CheckBox {
                id: hideDownloadCheckBox
                objectName: "hideDownloadCheckBox"
                Layout.fillWidth: true
                visible: root.isLinkShare
                text: qsTr("Hide download")
                enabled: !root.isHideDownloadInProgress
                onClicked: root.toggleHideDownload(checked)
                BusyIndicator {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    height: parent.height
                    width: height
                    running: root.isHideDownloadInProgress
                    visible: running
                }
            }

            // 5 to 7. The password.
            CheckBox {
                id: passwordProtectCheckBox
                objectName: "passwordProtectCheckBox"
                Layout.fillWidth: true
                visible: root.shareSupportsPassword
                text: qsTr("Password protection")
                enabled: !root.waitingForPasswordProtectEnabledChange && !root.passwordEnforced
                onClicked: {
                    root.togglePasswordProtect(checked);
                    root.waitingForPasswordProtectEnabledChange = true;
                }
            }
            RowLayout {
                Layout.fillWidth: true
                visible: root.shareSupportsPassword && root.passwordProtectEnabled
                FieldIcon { objectName: "sharePasswordIcon"; name: "lock-https.svg" }
                BVInputTextField {
                    id: passwordField
                    objectName: "sharePasswordInput"
                    Layout.fillWidth: true
                    enabled: root.passwordProtectEnabled && !root.waitingForPasswordChange && !root.waitingForPasswordProtectEnabledChange
                    onAccepted: {
                        if (text !== root.password && text !== root.passwordPlaceholder) {
                            passwordErrorBox.text = "";
                            root.setPassword(text);
                            root.waitingForPasswordChange = true;
                        }
                    }
                }
            }
            ErrorBox {
                id: passwordErrorBox
                objectName: "passwordErrorBox"
                framed: true
                Layout.fillWidth: true
                visible: text !== ""
            }

            // 8 and 9. The expiry.
            CheckBox {
                id: expireDateCheckBox
                objectName: "expireDateCheckBox"
                Layout.fillWidth: true
                text: qsTr("Set expiration date")
                enabled: !root.waitingForExpireDateEnabledChange && !root.expireDateEnforced
                onClicked: {
                    root.toggleExpirationDate(checked);
                    root.waitingForExpireDateEnabledChange = true;
                }
            }
            RowLayout {
                Layout.fillWidth: true
                visible: root.expireDateEnabled
                FieldIcon { objectName: "expireDateIcon"; name: "calendar.svg" }
                BVInputDateField {
                    id: expireDateField
                    objectName: "expireDateField"
                    Layout.fillWidth: true
                    maximumDateMs: root.enforcedMaximumExpireDate ?? 0
                    minimumDateMs: {
                        const now = new Date();
                        return Date.UTC(now.getFullYear(), now.getMonth(), now.getDate() + 1);
                    }
                    enabled: root.expireDateEnabled && !root.waitingForExpireDateChange && !root.waitingForExpireDateEnabledChange
                    onUserAcceptedDate: {
                        root.setExpireDate(dateInMs);
                        root.waitingForExpireDateChange = true;
                    }
                }
            }

            // 10 and 11. The note.
            CheckBox {
                id: noteCheckBox
                objectName: "noteCheckBox"
                Layout.fillWidth: true
                text: qsTr("Note to recipient")
                enabled: !root.waitingForNoteChange
                onClicked: {
                    if (!checked && root.note !== "") {
                        root.setNote("");
                        root.waitingForNoteChange = true;
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                visible: noteCheckBox.checked
                FieldIcon { objectName: "noteIcon"; name: "comment.svg"; Layout.alignment: Qt.AlignTop; Layout.topMargin: root.standardSpacing / 2 }
                BVInputTextArea {
                    id: noteTextArea
                    objectName: "noteTextArea"
                    Layout.fillWidth: true
                    Layout.minimumHeight: 64
                    placeholderText: qsTr("Enter a note for the recipient")
                    enabled: !root.waitingForNoteChange
                    onEditingFinished: {
                        if (text !== "" && text !== root.note) {
                            root.setNote(text);
                            root.waitingForNoteChange = true;
                        }
                    }
                }
            }

            // 12 and 13.
            Button {
                objectName: "unshareButton"
                Layout.fillWidth: true
                text: qsTr("Unshare")
                icon.source: "image://svgimage-custom-color/close.svg/" + palette.buttonText
                icon.width: Style.activityListButtonIconSize
                icon.height: Style.activityListButtonIconSize
                flat: true
                onClicked: root.deleteShare()
            }
            Button {
                objectName: "addAnotherLinkButton"
                Layout.fillWidth: true
                visible: root.isLinkShare && root.canCreateLinkShares
                text: qsTr("Add another link")
                icon.source: "image://svgimage-custom-color/add.svg/" + palette.buttonText
                icon.width: Style.activityListButtonIconSize
                icon.height: Style.activityListButtonIconSize
                flat: true
                onClicked: root.createNewLinkShare()
            }
        }
    }

    // Only a text input reaches the clipboard from QML.
    TextEdit {
        id: clipboardHelper
        visible: false
    }

    footer: Item {
        visible: root.isLinkShare
        implicitHeight: visible ? copyShareLinkButton.implicitHeight + root.standardSpacing * 4 : 0

        Button {
            id: copyShareLinkButton
            objectName: "copyShareLinkButton"
            property bool copied: false
            anchors.fill: parent
            anchors.margins: root.standardSpacing * 2
            text: copied ? qsTr("Share link copied!") : qsTr("Copy share link")
            highlighted: true
            onClicked: {
                clipboardHelper.text = root.link;
                clipboardHelper.selectAll();
                clipboardHelper.copy();
                clipboardHelper.text = "";
                copied = true;
                copiedTimer.restart();
            }
            Timer {
                id: copiedTimer
                interval: Style.veryLongAnimationDuration
                onTriggered: copyShareLinkButton.copied = false
            }
        }
    }
}
