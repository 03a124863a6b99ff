import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import "qrc:/qml/src/gui/qmlcontrols"

// The last row of a provider's group: "Load more results", or an indicator
// while the next page loads.
ColumnLayout {
    id: unifiedSearchResultItemFetchMore

    property bool isFetchMoreInProgress: false
    property bool isWithinViewPort: false
    property int fontSize: Style.unifiedSearchResultTitleFontSize

    Accessible.role: Accessible.ListItem
    Accessible.name: unifiedSearchResultItemFetchMoreText.text
    Accessible.onPressAction: unifiedSearchResultMouseArea.clicked(null)

    EnforcedPlainTextLabel {
        id: unifiedSearchResultItemFetchMoreText
        objectName: "unifiedSearchResultItemFetchMoreText"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.leftMargin: Style.trayHorizontalMargin
        Layout.rightMargin: Style.trayHorizontalMargin
        text: qsTr("Load more results")
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
        font.pixelSize: unifiedSearchResultItemFetchMore.fontSize
        visible: !unifiedSearchResultItemFetchMore.isFetchMoreInProgress
    }

    BusyIndicator {
        id: unifiedSearchResultItemFetchMoreIconInProgress
        objectName: "unifiedSearchResultItemFetchMoreIconInProgress"
        Layout.preferredWidth: unifiedSearchResultItemFetchMore.height * 0.7
        Layout.preferredHeight: unifiedSearchResultItemFetchMore.height * 0.7
        Layout.alignment: Qt.AlignHCenter | Qt.AlignVCenter
        visible: unifiedSearchResultItemFetchMore.isFetchMoreInProgress && unifiedSearchResultItemFetchMore.isWithinViewPort
        running: visible
    }
}
