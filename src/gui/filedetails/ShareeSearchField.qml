import QtQuick
import QtQuick.Controls
import Style
import com.brimvale.desktopclient
import "qrc:/qml/src/gui/qmlcontrols"

// The field that searches people, groups and addresses to share with; the
// results drop down below it and picking one emits shareeSelected.
BVContextMenuTextField {
    id: root

    signal shareeSelected(var sharee)

    property var accountState: null
    property bool shareItemIsFolder: false
    property var shareeBlocklist: []
    readonly property bool isShareeFetchOngoing: shareeModel.fetchOngoing
    readonly property alias resultsPopup: resultsPopup
    readonly property alias resultsList: resultsList

    // The row types of the extra row: offering a global search, and heading its results.
    readonly property int lookupServerSearchType: 999
    readonly property int lookupServerSearchResultsType: 1000

    readonly property color iconColor: placeholderTextColor
    readonly property int iconSourceSize: Math.round(height * 0.6)
    readonly property int iconMargin: 4
    // The field is disabled while a search runs; the user keeps typing where they were.
    property bool refocusAfterFetch: false

    placeholderText: enabled ? qsTr("Search for users or groups…") : qsTr("Sharing is not available for this folder")
    leftPadding: searchIcon.width + iconMargin * 2 + Style.trayHorizontalMargin
    rightPadding: clearIcon.width + iconMargin * 2 + Style.trayHorizontalMargin

    // The results show while there are any and the user is in the field; a
    // click elsewhere closes them (a click on a result keeps them until picked).
    function updatePopup() {
        if (resultsList.count === 0) {
            resultsPopup.close();
        } else if (root.activeFocus) {
            resultsPopup.open();
        }
    }

    function selectRow(row) {
        const item = resultsList.itemAtIndex(row);
        if (!item || !item.enabled) {
            return;
        }
        if (item.shareeType === lookupServerSearchType) {
            resultsList.currentIndex = -1;
            shareeModel.searchGlobally();
            return;
        }
        root.shareeSelected(item.shareeValue);
        resultsPopup.close();
        root.clear();
    }

    onTextChanged: {
        shareeModel.searchString = text;
        updatePopup();
    }
    onActiveFocusChanged: updatePopup()
    onIsShareeFetchOngoingChanged: {
        if (isShareeFetchOngoing) {
            refocusAfterFetch = activeFocus;
        } else if (refocusAfterFetch) {
            refocusAfterFetch = false;
            Qt.callLater(root.forceActiveFocus);
        }
    }

    Keys.onPressed: function (event) {
        if (!resultsPopup.opened) {
            if (event.key === Qt.Key_Down && resultsList.count > 0) {
                resultsPopup.open();
                event.accepted = true;
            }
            return;
        }
        switch (event.key) {
        case Qt.Key_Escape:
            resultsPopup.close();
            resultsList.currentIndex = -1;
            event.accepted = true;
            break;
        case Qt.Key_Up:
            resultsList.decrementCurrentIndex();
            event.accepted = true;
            break;
        case Qt.Key_Down:
            resultsList.incrementCurrentIndex();
            event.accepted = true;
            break;
        case Qt.Key_Enter:
        case Qt.Key_Return:
            if (resultsList.currentIndex >= 0) {
                root.selectRow(resultsList.currentIndex);
                event.accepted = true;
            }
            break;
        }
    }

    Image {
        id: searchIcon
        objectName: "shareeSearchIcon"
        anchors.left: parent.left
        anchors.leftMargin: root.iconMargin + Style.trayHorizontalMargin / 2
        anchors.verticalCenter: parent.verticalCenter
        width: root.iconSourceSize
        height: width
        visible: !root.isShareeFetchOngoing
        source: "image://svgimage-custom-color/search.svg/" + root.iconColor
        sourceSize.width: root.iconSourceSize
        sourceSize.height: root.iconSourceSize
    }

    BusyIndicator {
        objectName: "shareeFetchIndicator"
        anchors.centerIn: searchIcon
        width: searchIcon.width + root.iconMargin * 2
        height: width
        running: root.isShareeFetchOngoing
        visible: running
    }

    Image {
        id: clearIcon
        objectName: "shareeClearIcon"
        anchors.right: parent.right
        anchors.rightMargin: root.iconMargin + Style.trayHorizontalMargin / 2
        anchors.verticalCenter: parent.verticalCenter
        width: root.iconSourceSize
        height: width
        visible: root.text !== ""
        source: "image://svgimage-custom-color/clear.svg/" + root.iconColor
        sourceSize.width: root.iconSourceSize
        sourceSize.height: root.iconSourceSize

        MouseArea {
            objectName: "shareeClearButton"
            anchors.fill: parent
            anchors.margins: -root.iconMargin
            cursorShape: Qt.PointingHandCursor
            onClicked: root.clear()
        }
    }

    ShareeModel {
        id: shareeModel
        accountState: root.accountState
        shareItemIsFolder: root.shareItemIsFolder
        shareeBlocklist: root.shareeBlocklist
    }

    Popup {
        id: resultsPopup
        objectName: "shareeResultsPopup"
        y: root.height
        width: root.width
        // The list's height, no lower than the window's bottom edge.
        height: {
            const window = root.Window.window;
            const below = window ? window.height - root.mapToItem(null, 0, root.height).y : resultsList.contentHeight;
            return Math.max(0, Math.min(resultsList.contentHeight + topPadding + bottomPadding, below - topPadding - 2 * bottomPadding));
        }
        padding: 1
        closePolicy: Popup.CloseOnPressOutsideParent

        contentItem: ListView {
            id: resultsList
            objectName: "shareeResultsList"
            clip: true
            model: shareeModel
            currentIndex: -1
            boundsBehavior: Flickable.StopAtBounds
            onCountChanged: root.updatePopup()

            delegate: ShareeDelegate {
                width: resultsList.width
                highlighted: ListView.isCurrentItem
                // The heading of the global results is not a choice.
                enabled: shareeType !== root.lookupServerSearchResultsType
                hoverEnabled: enabled
                onHoveredChanged: {
                    if (hovered) {
                        // Hovering picks the row without scrolling the list.
                        const y = resultsList.contentY;
                        resultsList.currentIndex = index;
                        resultsList.contentY = y;
                    }
                }
                onClicked: root.selectRow(index)
            }
        }
    }
}
