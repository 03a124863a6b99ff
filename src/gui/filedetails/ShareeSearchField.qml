import QtQuick
import QtQuick.Controls
import com.brimvale.desktopclient

// The field that searches people, groups and addresses to share with; picking
// a result emits shareeSelected.
TextField {
    id: root

    signal shareeSelected(var sharee)

    property var accountState: null
    property bool shareItemIsFolder: false
    property var shareeBlocklist: []
    readonly property bool isShareeFetchOngoing: shareeModel.fetchOngoing

    placeholderText: qsTr("Search for users or groups…")
    selectByMouse: true

    onTextChanged: {
        shareeModel.searchString = text;
        if (text !== "") {
            resultsPopup.open();
        } else {
            resultsPopup.close();
        }
    }
    Keys.onDownPressed: if (resultsPopup.visible) resultsList.incrementCurrentIndex()
    Keys.onUpPressed: if (resultsPopup.visible) resultsList.decrementCurrentIndex()
    onAccepted: if (resultsPopup.visible) resultsList.pick(resultsList.currentIndex)

    BusyIndicator {
        objectName: "shareeFetchIndicator"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        height: parent.height - 6
        width: height
        running: root.isShareeFetchOngoing
        visible: running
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
        height: Math.min(resultsList.contentHeight + 2, 240)
        padding: 1
        visible: false

        ListView {
            id: resultsList
            objectName: "shareeResultsList"
            anchors.fill: parent
            clip: true
            model: shareeModel
            currentIndex: 0

            function pick(row) {
                const item = itemAtIndex(row);
                if (!item) {
                    return;
                }
                if (item.shareeType === 999) {
                    shareeModel.searchGlobally();
                    return;
                }
                if (item.shareeType === 1000) {
                    return;
                }
                root.shareeSelected(item.shareeValue);
                root.text = "";
                resultsPopup.close();
            }

            delegate: ItemDelegate {
                objectName: "shareeResult" + index
                readonly property var shareeValue: model.sharee
                readonly property int shareeType: model.type
                width: resultsList.width
                highlighted: ListView.isCurrentItem
                text: model.display
                enabled: model.type !== 1000
                onClicked: resultsList.pick(index)
            }
        }
    }
}
