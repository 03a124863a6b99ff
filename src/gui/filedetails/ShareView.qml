import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.brimvale.desktopclient
import "qrc:/qml/src/gui/qmlcontrols"

// The sharing page of the file details: who shared the item with the user,
// the recipient search, the item's shares and links, and the password dialog.
ColumnLayout {
    id: root

    property string localPath: ""
    property var accountState: ({})
    property FileDetails fileDetails: FileDetails {}
    property int horizontalPadding: 0
    property int iconSize: 32
    property bool backgroundsVisible: true
    property color accentColor: Style.bvBlue
    property StackView rootStackView: StackView {}

    readonly property bool sharingPossible: shareModel && shareModel.canShare && shareModel.sharingEnabled
    readonly property bool userGroupSharingPossible: sharingPossible && shareModel.userGroupSharingEnabled
    readonly property bool publicLinkSharingPossible: sharingPossible && shareModel.publicLinkSharesEnabled
    readonly property bool serverAllowsResharing: shareModel && shareModel.serverAllowsResharing
    readonly property bool loading: sharingPossible && (!shareModel || shareModel.fetchOngoing || !shareModel.hasInitialShareFetchCompleted || waitingForSharesToChange)

    property bool waitingForSharesToChange: true
    property bool stopWaitingForSharesToChangeOnPasswordError: false
    // The sharee whose share waits for a password, if any.
    property var passwordSharee: null

    readonly property alias shareModel: shareModel
    readonly property alias errorBox: errorBox
    readonly property alias passwordDialog: passwordDialog

    spacing: 8

    ShareModel {
        id: shareModel
        objectName: "shareModel"
        accountState: root.accountState
        localPath: root.localPath

        onSharesChanged: root.waitingForSharesToChange = false
        onServerError: function (code, message) {
            errorBox.text = errorBox.text === "" ? message : errorBox.text + "\n\n" + message;
            errorBox.visible = true;
            root.waitingForSharesToChange = false;
            for (let i = 0; i < shareList.count; ++i) {
                const row = shareList.itemAtIndex(i);
                if (row) {
                    row.resetMenu();
                }
            }
        }
        onPasswordSetError: function (shareId, code, message) {
            if (root.stopWaitingForSharesToChangeOnPasswordError) {
                root.waitingForSharesToChange = false;
                root.stopWaitingForSharesToChangeOnPasswordError = false;
            }
            for (let i = 0; i < shareList.count; ++i) {
                const row = shareList.itemAtIndex(i);
                if (row && row.shareId === shareId) {
                    row.resetPasswordField();
                    row.showPasswordSetError(message);
                }
            }
        }
        onRequestPasswordForLinkShare: {
            root.passwordSharee = null;
            passwordDialog.open();
        }
        onRequestPasswordForEmailSharee: function (sharee) {
            root.passwordSharee = sharee;
            passwordDialog.open();
        }
    }

    SortedShareModel {
        id: sortedShareModel
        sourceModel: shareModel
    }

    ErrorBox {
        id: errorBox
        objectName: "shareErrorBox"
        framed: true
        Layout.fillWidth: true
        Layout.leftMargin: root.horizontalPadding
        Layout.rightMargin: root.horizontalPadding
        visible: false
        showCloseButton: true
        onCloseButtonClicked: {
            text = "";
            visible = false;
        }
    }

    GridLayout {
        objectName: "shareOwnerRow"
        Layout.fillWidth: true
        Layout.leftMargin: root.horizontalPadding
        Layout.rightMargin: root.horizontalPadding
        visible: shareModel.displayShareOwner
        columns: 2
        rows: 2
        columnSpacing: 8

        Item {
            Layout.rowSpan: 2
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
            Image {
                id: ownerAvatar
                anchors.fill: parent
                source: shareModel.displayShareOwner ? shareModel.shareOwnerAvatar : ""
                sourceSize.width: 32
                sourceSize.height: 32
            }
            Rectangle {
                anchors.fill: parent
                visible: ownerAvatar.status !== Image.Ready
                radius: width / 2
                color: root.accentColor
                Label {
                    anchors.centerIn: parent
                    text: shareModel.shareOwnerDisplayName.charAt(0).toUpperCase()
                    color: "white"
                    font.bold: true
                }
            }
        }

        Label {
            objectName: "sharedWithYouLabel"
            Layout.fillWidth: true
            text: qsTr("Shared with you by %1").arg(shareModel.shareOwnerDisplayName)
            font.bold: true
            elide: Text.ElideRight
            textFormat: Text.PlainText
            color: palette.text
        }
        Label {
            objectName: "sharedWithMeExpiresLabel"
            Layout.fillWidth: true
            visible: shareModel.sharedWithMeExpires
            text: qsTr("Expires in %1").arg(shareModel.sharedWithMeRemainingTimeString)
            elide: Text.ElideRight
            textFormat: Text.PlainText
            color: palette.text
        }
    }

    ShareeSearchField {
        id: shareeSearchField
        objectName: "shareeSearchField"
        Layout.fillWidth: true
        Layout.leftMargin: root.horizontalPadding
        Layout.rightMargin: root.horizontalPadding
        visible: root.userGroupSharingPossible
        enabled: visible && !root.loading && !shareModel.isShareDisabledEncryptedFolder && !isShareeFetchOngoing
        accountState: root.accountState
        shareItemIsFolder: root.fileDetails && root.fileDetails.isFolder
        shareeBlocklist: shareModel.sharees
        onShareeSelected: function (sharee) {
            root.waitingForSharesToChange = true;
            shareModel.createNewUserGroupShareFromQml(sharee);
        }
    }

    // The list, covered while it loads or waits for a change.
    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true
        visible: root.sharingPossible

        ScrollView {
            id: scrollView
            anchors.fill: parent
            contentWidth: availableWidth
            clip: true

            ListView {
                id: shareList
                objectName: "shareList"
                enabled: !root.loading
                model: sortedShareModel
                spacing: 4

                delegate: ShareDelegate {
                    width: shareList.width
                    leftPadding: root.horizontalPadding
                    rightPadding: root.horizontalPadding
                    iconSize: root.iconSize
                    fileDetails: root.fileDetails
                    rootStackView: root.rootStackView
                    backgroundsVisible: root.backgroundsVisible
                    accentColor: root.accentColor
                    canCreateLinkShares: root.publicLinkSharingPossible
                    serverAllowsResharing: root.serverAllowsResharing

                    onCreateNewLinkShare: {
                        root.waitingForSharesToChange = true;
                        shareModel.createNewLinkShare();
                    }
                    onDeleteShare: {
                        root.waitingForSharesToChange = true;
                        shareModel.deleteShareFromQml(model.share);
                    }
                    onToggleAllowEditing: function (enable) { shareModel.toggleShareAllowEditingFromQml(model.share, enable); }
                    onToggleAllowResharing: function (enable) { shareModel.toggleShareAllowResharingFromQml(model.share, enable); }
                    onToggleHideDownload: function (enable) { shareModel.toggleHideDownloadFromQml(model.share, enable); }
                    onTogglePasswordProtect: function (enable) { shareModel.toggleSharePasswordProtectFromQml(model.share, enable); }
                    onToggleExpirationDate: function (enable) { shareModel.toggleShareExpirationDateFromQml(model.share, enable); }
                    onPermissionModeChanged: function (permissionMode) { shareModel.changePermissionModeFromQml(model.share, permissionMode); }
                    onSetLinkShareLabel: function (label) { shareModel.setLinkShareLabelFromQml(model.share, label); }
                    onSetExpireDate: function (milliseconds) { shareModel.setShareExpireDateFromQml(model.share, milliseconds); }
                    onSetPassword: function (password) { shareModel.setSharePasswordFromQml(model.share, password); }
                    onSetNote: function (note) { shareModel.setShareNoteFromQml(model.share, note); }
                }
            }
        }

        Item {
            objectName: "shareBusyOverlay"
            anchors.fill: parent
            visible: root.loading
            z: 10

            Rectangle {
                anchors.fill: parent
                color: palette.base
                opacity: 0.5
                radius: Style.progressBarRadius
            }

            BusyIndicator {
                objectName: "shareBusyIndicator"
                anchors.centerIn: parent
                width: 48
                height: 48
                running: parent.visible
            }
        }
    }

    ColumnLayout {
        objectName: "sharingDisabledTexts"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.leftMargin: root.horizontalPadding
        Layout.rightMargin: root.horizontalPadding
        visible: !root.sharingPossible
        spacing: 4

        Item { Layout.fillHeight: true }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.bold: true
            text: qsTr("Sharing is disabled")
            color: palette.text
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            visible: !shareModel.canShare
            text: qsTr("This item cannot be shared.")
            color: palette.text
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            visible: !shareModel.sharingEnabled
            text: qsTr("Sharing is disabled.")
            color: palette.text
        }
        Item { Layout.fillHeight: true }
    }

    Dialog {
        id: passwordDialog
        objectName: "sharePasswordDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: root.width * 0.8
        title: qsTr("Password required for new share")
        // The title wraps: the styles' own header cuts a long one short.
        header: Label {
            objectName: "sharePasswordDialogTitle"
            text: passwordDialog.title
            wrapMode: Text.WordWrap
            font.bold: true
            font.pixelSize: 18
            padding: 24
            bottomPadding: 0
        }
        standardButtons: Dialog.Ok | Dialog.Cancel
        modal: true
        closePolicy: Popup.NoAutoClose

        onAboutToShow: passwordField.text = shareModel.generatePassword()
        onAccepted: {
            if (root.passwordSharee) {
                shareModel.createNewUserGroupShareWithPasswordFromQml(root.passwordSharee, passwordField.text);
                root.passwordSharee = null;
            } else {
                shareModel.createNewLinkShareWithPassword(passwordField.text);
            }
            root.stopWaitingForSharesToChangeOnPasswordError = true;
            passwordField.text = "";
        }
        onRejected: {
            root.passwordSharee = null;
            root.waitingForSharesToChange = false;
            passwordField.text = "";
        }
        onDiscarded: {
            root.passwordSharee = null;
            root.waitingForSharesToChange = false;
            close();
        }

        TextField {
            id: passwordField
            objectName: "sharePasswordField"
            anchors.left: parent.left
            anchors.right: parent.right
            placeholderText: qsTr("Share password")
            echoMode: TextInput.Normal
            selectByMouse: true
            onAccepted: passwordDialog.accept()
        }
    }
}
