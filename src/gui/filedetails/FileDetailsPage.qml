import QtQuick
import QtQuick.Controls
import Style
import QtQuick.Layouts
import com.brimvale.desktopclient

Page {
    id: root

    signal closeButtonClicked

    property var accountState: null
    property string localPath: ""
    property int intendedPadding: standardSpacing * 2
    property int iconSize: 32
    property StackView rootStackView
    property bool showCloseButton: false
    property bool backgroundsVisible: true
    property color accentColor: "#0082c9"

    // Measures of the page.
    readonly property int standardSpacing: 8
    readonly property int fileIconSize: 48
    readonly property int closeButtonSize: 32
    readonly property int maxVisibleTags: 3
    // The application's own colours: the control palette of the page does not
    // follow a scheme the application sets after start.
    readonly property color textColor: systemPalette.text

    SystemPalette {
        id: systemPalette
    }

    property FileDetails fileDetails: FileDetails {
        id: fileDetails
        localPath: root.localPath
    }

    topPadding: intendedPadding
    bottomPadding: intendedPadding
    leftPadding: 0
    rightPadding: 0

    background: Rectangle {
        color: palette.base
        visible: root.backgroundsVisible
    }

    // A page request from the tray: "activity" or "sharing" for a path.
    function showPage(fileLocalPath, page) {
        if (fileLocalPath !== root.localPath) {
            return;
        }
        if (page === "sharing") {
            if (!fileDetails.sharingAvailable) {
                return;
            }
            swipeView.currentIndex = 1;
        } else {
            swipeView.currentIndex = 0;
        }
    }

    header: ColumnLayout {
        spacing: root.standardSpacing

        GridLayout {
            id: headerGrid
            objectName: "headerGrid"
            Layout.fillWidth: true
            Layout.topMargin: root.intendedPadding
            columns: root.showCloseButton ? 3 : 2
            rows: 2 + (fileDetails.lockExpireString !== "" ? 1 : 0) + (tagRow.totalTags > 0 ? 1 : 0)
            columnSpacing: root.standardSpacing
            rowSpacing: 2

            Item {
                Layout.rowSpan: headerGrid.rows
                Layout.preferredWidth: root.fileIconSize
                Layout.preferredHeight: root.fileIconSize
                Layout.leftMargin: root.intendedPadding
                Layout.alignment: Qt.AlignTop

                Image {
                    id: fileIcon
                    anchors.fill: parent
                    source: fileDetails.iconUrl
                    sourceSize.width: width
                    sourceSize.height: height
                    fillMode: Image.PreserveAspectFit
                }
                // Where no icon provider answers: a plain page with the type.
                Rectangle {
                    anchors.fill: parent
                    visible: fileIcon.status !== Image.Ready
                    radius: 4
                    color: "transparent"
                    border.width: 2
                    border.color: palette.mid
                    Label {
                        anchors.centerIn: parent
                        text: fileDetails.isFolder ? "▤" : (fileDetails.name.split(".").length > 1 ? fileDetails.name.split(".").pop().toUpperCase().slice(0, 4) : "FILE")
                        font.bold: true
                        font.pixelSize: 11
                        color: palette.mid
                    }
                }
            }

            Label {
                id: fileNameLabel
                objectName: "fileNameLabel"
                Layout.fillWidth: true
                Layout.rightMargin: root.showCloseButton ? 0 : root.intendedPadding
                text: fileDetails.name
                color: root.textColor
                font.bold: true
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }

            Button {
                objectName: "closeButton"
                visible: root.showCloseButton
                Layout.rowSpan: headerGrid.rows
                Layout.preferredWidth: root.closeButtonSize
                Layout.preferredHeight: root.closeButtonSize
                Layout.rightMargin: root.intendedPadding
                Layout.alignment: Qt.AlignTop
                flat: true
                icon.source: "image://svgimage-custom-color/clear.svg/" + palette.buttonText
                icon.width: Style.smallIconSize
                icon.height: Style.smallIconSize
                Accessible.name: qsTr("Close")
                onClicked: root.closeButtonClicked()
            }

            Label {
                objectName: "fileDetailsLabel"
                Layout.fillWidth: true
                Layout.rightMargin: root.showCloseButton ? 0 : root.intendedPadding
                text: fileDetails.sizeString + " · " + fileDetails.lastChangedString
                color: root.textColor
                opacity: 0.7
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }

            Label {
                objectName: "lockLabel"
                Layout.fillWidth: true
                Layout.rightMargin: root.showCloseButton ? 0 : root.intendedPadding
                visible: fileDetails.lockExpireString !== ""
                text: fileDetails.lockExpireString
                color: root.textColor
                opacity: 0.7
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }

            Row {
                id: tagRow
                objectName: "tagRow"
                readonly property var tagModel: fileDetails.fileTagModel
                readonly property int totalTags: tagModel ? tagModel.totalTags : 0
                readonly property int maxTags: tagModel ? tagModel.maxTags : 0

                Layout.fillWidth: true
                Layout.rightMargin: root.showCloseButton ? 0 : root.intendedPadding
                visible: totalTags > 0
                spacing: root.standardSpacing / 2

                Repeater {
                    id: tagRepeater
                    model: tagRow.tagModel
                    onModelChanged: if (tagRow.tagModel) tagRow.tagModel.maxTags = root.maxVisibleTags
                    Component.onCompleted: if (tagRow.tagModel) tagRow.tagModel.maxTags = root.maxVisibleTags

                    delegate: FileTag {
                        objectName: "fileTag" + index
                        color: root.textColor
                        text: model.display
                        width: Math.min(implicitWidth, (tagRow.width - tagRow.spacing - overflowTag.width) / root.maxVisibleTags - tagRow.spacing)
                    }
                }

                FileTag {
                    id: overflowTag
                    objectName: "overflowTag"
                    color: root.textColor
                    visible: tagRow.totalTags > tagRow.maxTags && tagRow.maxTags > 0
                    text: "+" + (tagRow.totalTags - tagRow.maxTags)

                    HoverHandler {
                        id: overflowHover
                    }
                    ToolTip {
                        objectName: "overflowToolTip"
                        visible: overflowHover.hovered
                        text: tagRow.tagModel ? tagRow.tagModel.overflowTagsString : ""
                    }
                }
            }
        }

        TabBar {
            id: tabBar
            objectName: "tabBar"
            Layout.fillWidth: true
            Layout.leftMargin: root.intendedPadding
            Layout.rightMargin: root.intendedPadding
            Layout.topMargin: root.standardSpacing
            padding: 0
            spacing: root.standardSpacing
            background: null
            currentIndex: swipeView.currentIndex

            TabButton {
                objectName: "activityTab"
                text: qsTr("Activity")
                icon.source: "image://svgimage-custom-color/activity.svg"
                font.bold: checked
                width: implicitWidth
                onClicked: swipeView.currentIndex = 0
            }
            TabButton {
                objectName: "sharingTab"
                text: qsTr("Sharing")
                icon.source: "image://svgimage-custom-color/share.svg"
                font.bold: checked
                visible: fileDetails.sharingAvailable
                width: visible ? implicitWidth : 0
                onClicked: swipeView.currentIndex = 1
            }
        }
    }

    // The file manager's "Share options" and "Activity" open this page at
    // the one asked for; requests for other files are not ours.
    Connections {
        target: typeof Systray !== "undefined" ? Systray : null
        function onShowFileDetailsPage(fileLocalPath, page) {
            if (fileLocalPath !== root.localPath) {
                return;
            }
            if (page === Systray.FileDetailsPage.Sharing) {
                if (fileDetails.sharingAvailable) {
                    swipeView.currentIndex = 1;
                }
            } else {
                swipeView.currentIndex = 0;
            }
        }
    }

    SwipeView {
        id: swipeView
        objectName: "swipeView"
        anchors.fill: parent
        clip: true
        interactive: fileDetails.sharingAvailable
        // A tab shows its page at once.
        Component.onCompleted: contentItem.highlightMoveDuration = 0

        FileActivityView {
            objectName: "fileActivityView"
            accountState: root.accountState
            localPath: root.localPath
            iconSize: root.iconSize
        }

        // The page keeps the width the swipe view gives it, whatever the share view would like.
        Item {
            objectName: "sharePage"

            Loader {
                objectName: "shareViewLoader"
                anchors.fill: parent
                active: fileDetails.sharingAvailable
                sourceComponent: ShareView {
                    objectName: "shareView"
                    accountState: root.accountState
                    localPath: root.localPath
                    fileDetails: root.fileDetails
                    horizontalPadding: root.intendedPadding
                    iconSize: root.iconSize
                    rootStackView: root.rootStackView
                    backgroundsVisible: root.backgroundsVisible
                    accentColor: root.accentColor
                }
            }
        }
    }
}
