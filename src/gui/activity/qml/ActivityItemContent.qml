import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Style
import com.brimvale.desktopclient 1.0 as BV
import "qrc:/qml/src/gui/qmlcontrols"

// One entry: thumbnail or icon, title and date, details, buttons.
RowLayout {
    id: root

    required property color adaptiveTextColor
    property var activityData: ({})
    property var activity: null
    property var activityModel: null
    property bool showDismissButton: false
    property bool childHovered: fileDetailsButton.hovered || dismissButton.hovered
    property int iconSize: Style.trayListItemIconSize
    property bool isFileActivityList: false
    property bool parloReplyButtonVisible: true

    signal dismissButtonClicked()
    signal triggerAction(int actionIndex)
    signal showReplyField()

    readonly property var thumbnail: activityData.thumbnail
    readonly property bool hasThumbnail: thumbnail !== undefined && thumbnail !== null && thumbnail.source !== undefined && thumbnail.source !== ""
    readonly property real reducedSize: iconSize * (1 - Style.thumbnailImageSizeReduction)
    readonly property string iconSource: activityData.icon ? activityData.icon + "/" + palette.text : ""

    spacing: Style.standardSpacing

    Item {
        id: iconArea
        objectName: "activityIconArea"
        Layout.preferredWidth: root.iconSize
        Layout.preferredHeight: root.hasThumbnail && root.thumbnail.isMimeTypeIcon ? root.iconSize * 0.9 : root.iconSize
        Layout.alignment: Qt.AlignTop

        Image {
            id: thumbnailImage
            anchors.centerIn: parent
            width: root.reducedSize
            height: root.reducedSize
            source: root.hasThumbnail ? root.thumbnail.source : ""
            sourceSize: Qt.size(64, 64)
            fillMode: Image.PreserveAspectFit
            cache: true
            visible: false
        }
        Rectangle {
            id: thumbnailMask
            anchors.fill: thumbnailImage
            radius: root.hasThumbnail && root.thumbnail.isUserAvatar ? width / 2 : 3
            visible: false
        }
        OpacityMask {
            objectName: "activityThumbnail"
            anchors.fill: thumbnailImage
            visible: root.hasThumbnail
            source: thumbnailImage
            maskSource: thumbnailMask
        }
        Image {
            objectName: "activityIcon"
            // Small over the thumbnail's corner, or alone in the middle.
            anchors.right: root.hasThumbnail ? thumbnailImage.right : undefined
            anchors.bottom: root.hasThumbnail ? thumbnailImage.bottom : undefined
            anchors.rightMargin: root.hasThumbnail ? -width / 4 : 0
            anchors.bottomMargin: root.hasThumbnail ? -height / 4 : 0
            anchors.centerIn: root.hasThumbnail ? undefined : parent
            width: root.hasThumbnail ? root.iconSize * 0.4 : root.reducedSize
            height: root.hasThumbnail ? root.iconSize * 0.4 : root.reducedSize * 0.9
            source: root.iconSource
            sourceSize: Qt.size(64, 64)
            fillMode: Image.PreserveAspectFit
            mipmap: true
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        spacing: Style.extraSmallSpacing

        RowLayout {
            Layout.fillWidth: true
            spacing: Style.smallSpacing

            EnforcedPlainTextLabel {
                objectName: "activityTitle"
                Layout.fillWidth: true
                text: root.activityData.type === "Activity" || root.activityData.type === "Notification"
                      ? (root.activityData.subject || "") : (root.activityData.message || "")
                visible: text !== ""
                elide: Text.ElideRight
                wrapMode: Text.Wrap
                maximumLineCount: 2
                font.pixelSize: Style.topLinePixelSize
                color: root.adaptiveTextColor
            }
            EnforcedPlainTextLabel {
                objectName: "activityDate"
                text: root.activityData.dateTime || ""
                visible: text !== ""
                font.pixelSize: Style.subLinePixelSize
                color: root.adaptiveTextColor
                opacity: 0.8
            }
            Button {
                id: fileDetailsButton
                objectName: "fileDetailsButton"
                Layout.preferredWidth: Style.activityListButtonWidth
                Layout.preferredHeight: Style.activityListButtonHeight
                flat: true
                visible: root.activityData.showFileDetails === true
                icon.source: "image://svgimage-custom-color/more.svg/" + palette.buttonText
                icon.width: Style.activityListButtonIconSize
                icon.height: Style.activityListButtonIconSize
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Open file details")
                onClicked: fileDetailsMenu.visible ? fileDetailsMenu.close() : fileDetailsMenu.popup()

                AutoSizingMenu {
                    id: fileDetailsMenu
                    closePolicy: Menu.CloseOnPressOutsideParent | Menu.CloseOnEscape
                    MenuItem {
                        text: qsTr("File details")
                        onTriggered: BV.Systray.presentShareViewInTray(root.activityData.openablePath)
                    }
                    MenuItem {
                        text: qsTr("File actions")
                        visible: root.activityData.serverHasIntegration === true
                        height: visible ? implicitHeight : 0
                        onTriggered: BV.Systray.presentFileActionsViewInSystray(root.activityData.openablePath)
                    }
                }
            }
            Button {
                id: dismissButton
                objectName: "dismissButton"
                Layout.preferredWidth: Style.activityListButtonWidth
                Layout.preferredHeight: Style.activityListButtonHeight
                flat: true
                visible: root.showDismissButton
                icon.source: "image://svgimage-custom-color/clear.svg/" + palette.buttonText
                icon.width: Style.activityListButtonIconSize
                icon.height: Style.activityListButtonIconSize
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Dismiss")
                onClicked: root.dismissButtonClicked()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: Style.smallSpacing
            visible: infoText.visible || sentReply.visible || actions.count > 0

            EnforcedPlainTextLabel {
                id: infoText
                objectName: "activityInfo"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                text: root.activityData.type === "Sync" || root.activityData.type === "File" ? (root.activityData.subject || "")
                      : root.activityData.type === "Notification" ? (root.activityData.message || "") : ""
                visible: text !== ""
                elide: Text.ElideRight
                wrapMode: Text.Wrap
                maximumLineCount: 2
                font.pixelSize: Style.subLinePixelSize
                color: root.adaptiveTextColor
            }
            EnforcedPlainTextLabel {
                id: sentReply
                objectName: "activitySentReply"
                Layout.maximumWidth: root.width / 2
                Layout.alignment: Qt.AlignTop | Qt.AlignRight
                text: root.activityData.messageSent || ""
                visible: text !== ""
                horizontalAlignment: Text.AlignRight
                elide: Text.ElideRight
                wrapMode: Text.Wrap
                maximumLineCount: 2
                font.pixelSize: Style.topLinePixelSize
                color: root.adaptiveTextColor
            }
            ActivityItemActions {
                id: actions
                objectType: root.activityData.objectType || ""
                linksForActionButtons: !root.isFileActivityList && root.activityData.linksForActionButtons ? root.activityData.linksForActionButtons : []
                linksContextMenu: root.activityData.linksContextMenu || []
                displayActions: root.activityData.displayActions === true
                maxActionButtons: root.activityModel ? root.activityModel.maxActionButtons : 0
                parloReplyButtonVisible: root.parloReplyButtonVisible
                onTriggerAction: actionIndex => root.triggerAction(actionIndex)
                onShowReplyField: root.showReplyField()
            }
        }
    }
}
