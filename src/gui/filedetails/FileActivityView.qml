import QtQuick
import QtQuick.Controls
import com.brimvale.desktopclient

ListView {
    id: root

    property alias localPath: activityModel.localPath
    property alias accountState: activityModel.accountState
    property int iconSize: 32
    property int delegateHorizontalPadding: 0
    // Rows of a single file's activity show no action buttons.
    readonly property bool isFileActivityList: true

    clip: true
    model: FileActivityListModel {
        id: activityModel
    }

    delegate: ItemDelegate {
        width: ListView.view.width
        leftPadding: root.delegateHorizontalPadding
        rightPadding: root.delegateHorizontalPadding
        contentItem: Column {
            Label {
                width: parent.width
                text: model.subject
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
            Label {
                text: model.dateTime
                color: palette.placeholderText
                font.pixelSize: 11
            }
        }
    }

    Label {
        anchors.centerIn: parent
        visible: root.count === 0
        text: qsTr("No activity yet")
        color: systemPalette.text
        opacity: 0.6
    }

    SystemPalette {
        id: systemPalette
    }
}
