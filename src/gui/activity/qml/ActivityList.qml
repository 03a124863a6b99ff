import QtQuick
import QtQuick.Controls
import Style
import com.brimvale.desktopclient 1.0 as BV

// An account's activities, most important first: the scrolling list, the
// scroll-to-top button over it and the placeholder of an empty list.
Item {
    id: root

    property alias model: sortedModel.sourceModel
    property alias count: listView.count
    property alias atYBeginning: listView.atYBeginning
    property bool isFileActivityList: false
    property int iconSize: Style.trayListItemIconSize
    property color accentColor: Style.accentColor
    property bool scrollingToTop: false

    signal openFile(string filePath)
    signal activityItemClicked(int index)

    function scrollToTop() {
        scrollingToTop = true
    }

    objectName: "activityList"

    BV.WheelHandler {
        target: listView
        onWheel: root.scrollingToTop = false
    }

    Timer {
        interval: Style.activityListScrollToTopTimerInterval
        repeat: true
        running: root.scrollingToTop
        onTriggered: {
            if (listView.atYBeginning) {
                root.scrollingToTop = false
                return
            }
            listView.flick(0, Style.activityListScrollToTopVelocity)
        }
    }

    ScrollView {
        id: scrollView
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        // Shown while there is something to scroll: a list that fits showed
        // a bar filling its whole height ("as needed" lingers for seconds
        // after the list's first layout).
        ScrollBar.vertical.policy: listView.contentHeight > listView.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        ScrollBar.vertical.width: Math.max(Style.minimumScrollBarWidth, ScrollBar.vertical.implicitWidth)

    ListView {
        id: listView
        objectName: "activityListView"
        Accessible.role: Accessible.List
        Accessible.name: qsTr("Activity list")
        keyNavigationEnabled: true
        clip: true
        spacing: 0
        currentIndex: -1
        highlight: Rectangle {
            color: palette.highlight
            radius: Style.mediumRoundedButtonRadius
            visible: listView.activeFocus
        }
        highlightFollowsCurrentItem: true
        highlightMoveDuration: 0
        highlightResizeDuration: 0
        highlightRangeMode: ListView.ApplyRange
        preferredHighlightBegin: 0
        preferredHighlightEnd: height
        // Room below the last row for the scroll-to-top button, which covered
        // its time: scrolled to the end, the row sits above the button.
        bottomMargin: contentHeight > height ? scrollToTopButton.height + 2 * Style.smallSpacing : 0

        model: BV.SortedActivityListModel {
            id: sortedModel
        }

        delegate: ActivityItem {
            // Clear of the scroll bar.
            width: listView.width - Style.minimumScrollBarWidth - Style.smallSpacing
            flickable: listView
            iconSize: root.iconSize
            activityModel: root.model
            accentColor: root.accentColor
            isFileActivityList: root.isFileActivityList
            onHoveredChanged: {
                if (!hovered) {
                    return
                }
                // The hovered row becomes current without scrolling the list.
                const begin = listView.preferredHighlightBegin
                const end = listView.preferredHighlightEnd
                listView.preferredHighlightBegin = -listView.height
                listView.preferredHighlightEnd = listView.height * 2
                listView.currentIndex = index
                listView.preferredHighlightBegin = begin
                listView.preferredHighlightEnd = end
                forceActiveFocus()
            }
            onClicked: {
                if (model.isCurrentUserFileActivity && model.openablePath) {
                    // A URL made from the path: "#", "?" and "%" stay part of the name.
                    root.openFile(BV.Systray.localFileUrl(model.openablePath))
                } else {
                    root.activityItemClicked(model.activityIndex)
                }
            }
        }
    }

    }

    Button {
        id: scrollToTopButton
        objectName: "scrollToTopButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Style.smallSpacing
        anchors.rightMargin: Style.minimumScrollBarWidth + Style.smallSpacing
        visible: !listView.atYBeginning && listView.contentHeight > listView.height
        Accessible.name: qsTr("Scroll to top")
        icon.source: "image://svgimage-custom-color/chevron-double-up.svg/" + palette.buttonText
        icon.width: Style.activityListButtonIconSize
        icon.height: Style.activityListButtonIconSize
        onClicked: root.scrollToTop()
    }

    Column {
        objectName: "noActivitiesPlaceholder"
        anchors.centerIn: parent
        width: parent.width * 0.8
        spacing: Style.standardSpacing
        visible: listView.count === 0

        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Style.trayListItemIconSize * 1.5
            height: width
            source: "image://svgimage-custom-color/activity.svg/" + palette.windowText
            sourceSize: Qt.size(64, 64)
        }
        Label {
            width: parent.width
            text: qsTr("No activities yet")
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
    }
}
