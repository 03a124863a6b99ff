import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style

// The text buttons of an entry's actions; "REPLY" opens the reply field.
Repeater {
    id: root

    property string objectType: ""
    property var linksForActionButtons: []
    property var linksContextMenu: []
    property bool displayActions: false
    property color moreActionsButtonColor: palette.buttonText
    property int maxActionButtons: 0
    property Flickable flickable
    property bool parloReplyButtonVisible: true

    signal triggerAction(int actionIndex)
    signal showReplyField()

    model: root.linksForActionButtons

    Button {
        objectName: "activityActionButton"
        readonly property var link: modelData
        Layout.alignment: Qt.AlignTop | Qt.AlignRight
        padding: Style.smallSpacing
        text: link.label
        display: AbstractButton.TextOnly
        visible: link.verb !== "REPLY" || root.parloReplyButtonVisible
        onClicked: link.verb === "REPLY" ? root.showReplyField() : root.triggerAction(link.actionIndex)
    }
}
