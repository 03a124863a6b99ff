import QtQuick
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Style
import "qrc:/qml/src/gui/qmlcontrols"

// One search result: its icon or thumbnail, then its title over its subline.
RowLayout {
    id: unifiedSearchResultItemDetails

    property string title: ""
    property string subline: ""
    property string icons: ""
    property string iconPlaceholder: ""
    property bool iconsIsThumbnail: false
    property bool isRounded: false
    property int iconWidth: iconsIsThumbnail && icons !== "" ? Style.unifiedSearchResultIconWidth : Style.unifiedSearchResultSmallIconWidth

    spacing: Style.trayHorizontalMargin

    Accessible.role: Accessible.ListItem
    Accessible.name: title
    Accessible.onPressAction: unifiedSearchResultMouseArea.clicked(null)

    Item {
        id: unifiedSearchResultImageContainer
        objectName: "unifiedSearchResultImageContainer"
        property int whiteSpace: Style.trayListItemIconSize - unifiedSearchResultItemDetails.iconWidth

        Layout.preferredWidth: unifiedSearchResultItemDetails.iconWidth
        Layout.preferredHeight: unifiedSearchResultItemDetails.iconWidth
        Layout.alignment: Qt.AlignVCenter
        Layout.leftMargin: Style.trayHorizontalMargin + whiteSpace * (0.5 - Style.thumbnailImageSizeReduction)
        Layout.rightMargin: whiteSpace * (0.5 + Style.thumbnailImageSizeReduction)

        // The thumbnail, drawn cut to the mask's shape.
        Image {
            id: imageData
            objectName: "imageData"
            anchors.fill: parent
            visible: unifiedSearchResultItemDetails.icons !== ""
            asynchronous: true
            cache: true
            source: unifiedSearchResultItemDetails.icons !== "" ? "image://tray-image-provider/" + unifiedSearchResultItemDetails.icons : ""
            sourceSize.width: width
            sourceSize.height: height
            // The software renderer draws no shader effects: the icon then shows uncut.
            layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
            layer.effect: OpacityMask {
                maskSource: Rectangle {
                    id: mask
                    width: imageData.width
                    height: imageData.height
                    radius: unifiedSearchResultItemDetails.isRounded ? width / 2 : 3
                }
            }
        }

        Image {
            id: unifiedSearchResultThumbnailPlaceholder
            objectName: "unifiedSearchResultThumbnailPlaceholder"
            anchors.fill: parent
            visible: unifiedSearchResultItemDetails.icons === "" && unifiedSearchResultItemDetails.iconPlaceholder !== ""
            cache: true
            source: visible ? "image://tray-image-provider/" + unifiedSearchResultItemDetails.iconPlaceholder : ""
            sourceSize.width: unifiedSearchResultItemDetails.iconWidth
            sourceSize.height: unifiedSearchResultItemDetails.iconWidth
        }
    }

    ListItemLineAndSubline {
        id: unifiedSearchResultTextContainer
        objectName: "unifiedSearchResultTextContainer"
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
        Layout.rightMargin: Style.trayHorizontalMargin
        spacing: Style.standardSpacing
        lineText: unifiedSearchResultItemDetails.title.replace(/[\r\n]+/g, " ")
        sublineText: unifiedSearchResultItemDetails.subline.replace(/[\r\n]+/g, " ")
    }
}
