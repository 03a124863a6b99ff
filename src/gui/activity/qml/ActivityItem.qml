import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style

// One row of an activity list: its content and, for chat notifications,
// the reply field.
ItemDelegate {
    id: root

    property Flickable flickable
    property int iconSize: Style.trayListItemIconSize
    property var activityModel: null
    property color accentColor: Style.accentColor
    property bool isFileActivityList: false

    readonly property bool isChatActivity: model.objectType === "chat" || model.objectType === "room" || model.objectType === "call"
    readonly property bool isParloReplyPossible: activityModel !== null && model.conversationToken !== undefined && model.conversationToken !== ""
    property bool isParloReplyOptionVisible: model.messageSent !== undefined && model.messageSent !== ""

    objectName: "activityItem"
    padding: Style.standardSpacing
    Accessible.role: Accessible.ListItem
    Accessible.name: model.path !== "" && model.displayPath !== "" ? qsTr("Open %1 locally").arg(model.displayPath) : model.message
    Accessible.onPressAction: root.clicked()

    ToolTip.visible: hovered && !content.childHovered && model.displayLocation !== undefined && model.displayLocation !== ""
    ToolTip.text: model.displayLocation ? qsTr("In %1").arg(model.displayLocation) : ""

    background: null

    contentItem: ColumnLayout {
        spacing: Style.smallSpacing

        ActivityItemContent {
            id: content
            Layout.fillWidth: true
            Layout.minimumHeight: Style.minActivityHeight
            adaptiveTextColor: root.activeFocus ? palette.highlightedText : palette.text
            activityData: model
            activityModel: root.activityModel
            showDismissButton: model.isDismissable === true
            iconSize: root.iconSize
            isFileActivityList: root.isFileActivityList
            parloReplyButtonVisible: (model.messageSent === undefined || model.messageSent === "") && !root.isParloReplyOptionVisible
            onDismissButtonClicked: root.activityModel.slotTriggerDismiss(model.activityIndex)
            onTriggerAction: actionIndex => root.activityModel.slotTriggerAction(model.activityIndex, actionIndex)
            onShowReplyField: root.isParloReplyOptionVisible = true
        }

        Loader {
            id: replyLoader
            objectName: "parloReplyLoader"
            active: root.isChatActivity && root.isParloReplyPossible && (model.messageSent === undefined || model.messageSent === "")
            visible: active && root.isParloReplyOptionVisible
            Layout.preferredWidth: Style.parloReplyTextFieldPreferredWidth
            Layout.preferredHeight: Style.parloReplyTextFieldPreferredHeight
            Layout.leftMargin: Style.trayListItemIconSize + Style.trayHorizontalMargin
            sourceComponent: ParloReplyTextField {
                accentColor: root.accentColor
                onSendReply: reply => {
                    root.activityModel.sendReplyMessage(model.activityIndex, model.conversationToken, reply, model.messageId)
                    replyLoader.visible = false
                }
            }
        }
    }
}
