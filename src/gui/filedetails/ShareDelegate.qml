import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Style
import com.brimvale.desktopclient

// One row of the share list: the recipient's avatar or the share's icon, its
// name, and the buttons to create or copy a link or open its details.
Control {
    id: root

    signal deleteShare
    signal createNewLinkShare
    signal resetMenu
    signal resetPasswordField
    signal showPasswordSetError(string errorMessage)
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

    property int iconSize: 32
    property FileDetails fileDetails: null
    property StackView rootStackView: null
    property bool backgroundsVisible: true
    property color accentColor: Style.bvBlue
    property bool canCreateLinkShares: true
    property bool serverAllowsResharing: true

    readonly property int shareType: model.shareType
    readonly property string shareId: model.shareId
    readonly property string linkText: model.link ? model.link.toString() : ""
    readonly property bool isPlaceholderLink: shareType === ShareModel.ShareTypePlaceholderLink
        || shareType === ShareModel.ShareTypeSecureFileDropPlaceholderLink
    readonly property bool isLinkShare: shareType === ShareModel.ShareTypeLink
    readonly property bool isInternalLink: shareType === ShareModel.ShareTypeInternalLink
    property var detailsPage: null

    objectName: "shareDelegate_" + model.shareId
    topPadding: 4
    bottomPadding: 4

    // A recipient without a picture or type icon: the first letter of the name.
    readonly property string initial: model.display ? model.display.charAt(0).toUpperCase() : "?"

    function openDetails() {
        if (!rootStackView) {
            return;
        }
        detailsPage = rootStackView.push(detailsComponent, {}, StackView.PushTransition);
    }

    function closeDetails() {
        if (rootStackView && detailsPage) {
            rootStackView.pop(rootStackView.initialItem);
        }
        detailsPage = null;
    }

    onResetMenu: if (detailsPage) detailsPage.resetMenu()
    onResetPasswordField: if (detailsPage) detailsPage.resetPasswordField()
    onShowPasswordSetError: function (errorMessage) { if (detailsPage) detailsPage.showPasswordSetError(errorMessage); }

    contentItem: GridLayout {
        columns: 3
        rows: 1
        columnSpacing: 8

        Item {
            Layout.preferredWidth: root.iconSize
            Layout.preferredHeight: root.iconSize
            Layout.alignment: Qt.AlignVCenter

            Rectangle {
                objectName: "shareIconCircle"
                anchors.fill: parent
                radius: width / 2
                color: root.accentColor

                Image {
                    id: typeIcon
                    objectName: "shareTypeIcon"
                    anchors.centerIn: parent
                    width: parent.width / 2
                    height: width
                    // Drawn under the avatar too: an avatar the server leaves
                    // transparent still shows what the row is.
                    source: model.iconUrl === "" ? "" : model.iconUrl + "/white"
                    sourceSize.width: width
                    sourceSize.height: height
                }
                Label {
                    objectName: "shareInitial"
                    anchors.centerIn: parent
                    visible: typeIcon.status !== Image.Ready
                    text: root.initial
                    color: "white"
                    font.pixelSize: root.iconSize / 2
                    font.bold: true
                }
            }
            // The avatar, cut to a circle by a mask: an item's clip is always
            // its rectangle, whatever its radius.
            Image {
                id: avatar
                objectName: "shareAvatar"
                anchors.fill: parent
                source: model.avatarUrl
                visible: false
                sourceSize.width: root.iconSize
                sourceSize.height: root.iconSize
            }
            Rectangle {
                id: avatarMask
                anchors.fill: parent
                radius: width / 2
                visible: false
            }
            OpacityMask {
                objectName: "shareAvatarRound"
                anchors.fill: parent
                visible: avatar.status === Image.Ready
                source: avatar
                maskSource: avatarMask
            }
        }

        Label {
            objectName: "shareText"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            text: model.display
            elide: Text.ElideRight
            textFormat: Text.PlainText
            color: palette.text
        }

        RowLayout {
            Layout.alignment: Qt.AlignVCenter | Qt.AlignRight
            spacing: 0

            Button {
                objectName: "createLinkButton"
                Layout.preferredWidth: Style.activityListButtonWidth
                Layout.preferredHeight: Style.activityListButtonHeight
                visible: root.isPlaceholderLink && root.canCreateLinkShares
                flat: true
                icon.source: "image://svgimage-custom-color/add.svg/" + palette.buttonText
                icon.width: Style.activityListButtonIconSize
                icon.height: Style.activityListButtonIconSize
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Create a new share link")
                onClicked: root.createNewLinkShare()
            }

            Button {
                id: copyLinkButton
                objectName: "copyLinkButton"
                property bool copied: false
                // The icon, or while the link was just copied the word, as wide
                // as that word needs in every style.
                Layout.preferredWidth: copied ? Math.max(Style.activityListButtonWidth, implicitWidth) : Style.activityListButtonWidth
                Layout.preferredHeight: Style.activityListButtonHeight
                visible: root.isLinkShare || root.isInternalLink
                flat: true
                display: copied ? AbstractButton.TextOnly : AbstractButton.IconOnly
                text: qsTr("Copied!")
                icon.source: "image://svgimage-custom-color/copy.svg/" + palette.buttonText
                icon.width: Style.activityListButtonIconSize
                icon.height: Style.activityListButtonIconSize
                ToolTip.visible: hovered && !copied
                ToolTip.text: qsTr("Copy share link location")
                Behavior on Layout.preferredWidth {
                    NumberAnimation { duration: Style.shortAnimationDuration }
                }
                onClicked: {
                    clipboardHelper.text = root.linkText;
                    clipboardHelper.selectAll();
                    clipboardHelper.copy();
                    clipboardHelper.text = "";
                    copied = true;
                    copiedTimer.restart();
                }
                Timer {
                    id: copiedTimer
                    interval: Style.veryLongAnimationDuration
                    onTriggered: copyLinkButton.copied = false
                }
            }

            Button {
                objectName: "moreButton"
                Layout.preferredWidth: Style.activityListButtonWidth
                Layout.preferredHeight: Style.activityListButtonHeight
                visible: !root.isPlaceholderLink && !root.isInternalLink
                flat: true
                icon.source: "image://svgimage-custom-color/more.svg/" + palette.buttonText
                icon.width: Style.activityListButtonIconSize
                icon.height: Style.activityListButtonIconSize
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Advanced sharing options")
                onClicked: root.openDetails()
            }
        }
    }

    // Only a text input reaches the clipboard from QML.
    TextEdit {
        id: clipboardHelper
        visible: false
    }

    Component {
        id: detailsComponent

        ShareDetailsPage {
            shareModelData: model
            fileDetails: root.fileDetails
            canCreateLinkShares: root.canCreateLinkShares
            serverAllowsResharing: root.serverAllowsResharing
            backgroundsVisible: root.backgroundsVisible
            accentColor: root.accentColor

            onCloseShareDetails: root.closeDetails()
            onDeleteShare: {
                root.deleteShare();
                root.closeDetails();
            }
            onCreateNewLinkShare: {
                root.createNewLinkShare();
                root.closeDetails();
            }
            onToggleHideDownload: function (enable) { root.toggleHideDownload(enable); }
            onToggleAllowEditing: function (enable) { root.toggleAllowEditing(enable); }
            onToggleAllowResharing: function (enable) { root.toggleAllowResharing(enable); }
            onTogglePasswordProtect: function (enable) { root.togglePasswordProtect(enable); }
            onToggleExpirationDate: function (enable) { root.toggleExpirationDate(enable); }
            onPermissionModeChanged: function (permissionMode) { root.permissionModeChanged(permissionMode); }
            onSetLinkShareLabel: function (label) { root.setLinkShareLabel(label); }
            onSetExpireDate: function (milliseconds) { root.setExpireDate(milliseconds); }
            onSetPassword: function (password) { root.setPassword(password); }
            onSetNote: function (note) { root.setNote(note); }
        }
    }
}
