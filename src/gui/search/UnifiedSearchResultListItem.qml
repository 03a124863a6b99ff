import QtQuick
import QtQuick.Controls
import Style

// One row of the results list: a result or a provider's fetch-more row, with
// hover colour, tooltip and clicks handed to the model.
MouseArea {
    id: unifiedSearchResultMouseArea

    property string currentFetchMoreInProgressProviderId: ""
    readonly property bool isFetchMoreTrigger: model.typeAsString === "FetchMoreTrigger"
    property bool isFetchMoreInProgress: currentFetchMoreInProgressProviderId === model.providerId
    property bool isSearchInProgress: false
    property bool isPooled: false
    property var fetchMoreTriggerClicked: function(providerId) {}
    property var resultClicked: function(providerId, resourceUrl) {}

    enabled: !isSearchInProgress
    hoverEnabled: enabled
    height: Style.unifiedSearchItemHeight

    // Shown while the mouse is inside the row. The texts come from the
    // server: plain text, their line breaks kept. (Qt Quick has no native
    // tooltip popup here: it is an item of the window's scene.)
    ToolTip {
        id: rowToolTip
        objectName: "resultToolTip"
        parent: unifiedSearchResultMouseArea
        visible: unifiedSearchResultMouseArea.containsMouse
        text: unifiedSearchResultMouseArea.isFetchMoreTrigger ? qsTr("Load more results")
                                                               : model.resultTitle + "\n\n" + model.subline
        contentItem: Label {
            text: rowToolTip.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: rowToolTip.font
            color: rowToolTip.palette.toolTipText
        }
    }

    Rectangle {
        objectName: "hoverBackground"
        anchors.fill: parent
        color: unifiedSearchResultMouseArea.containsMouse ? palette.highlight : "transparent"
    }

    Loader {
        objectName: "resultItemLoader"
        anchors.fill: parent
        active: !unifiedSearchResultMouseArea.isFetchMoreTrigger
        sourceComponent: UnifiedSearchResultItem {
            anchors.fill: parent
            title: model.resultTitle
            subline: model.subline
            icons: Style.darkMode ? model.darkIcons : model.lightIcons
            iconsIsThumbnail: Style.darkMode ? model.darkIconsIsThumbnail : model.lightIconsIsThumbnail
            iconPlaceholder: Style.darkMode ? model.darkImagePlaceholder : model.lightImagePlaceholder
            isRounded: model.isRounded && iconsIsThumbnail
        }
    }

    Loader {
        objectName: "fetchMoreTriggerLoader"
        anchors.fill: parent
        active: unifiedSearchResultMouseArea.isFetchMoreTrigger
        sourceComponent: UnifiedSearchResultFetchMoreTrigger {
            anchors.fill: parent
            isFetchMoreInProgress: unifiedSearchResultMouseArea.isFetchMoreInProgress
            isWithinViewPort: !unifiedSearchResultMouseArea.isPooled
        }
    }

    onClicked: {
        if (isFetchMoreTrigger) {
            fetchMoreTriggerClicked(model.providerId)
        } else {
            resultClicked(model.providerId, model.resourceUrlRole)
        }
    }
}
