import QtQuick
import QtQuick.Layouts
import Style

// A loading stand-in for one result row: a round thumbnail and two bars.
RowLayout {
    id: unifiedSearchResultSkeletonItemDetails

    property int iconWidth: Style.unifiedSearchResultIconWidth
    property int titleFontSize: Style.unifiedSearchResultTitleFontSize
    property int sublineFontSize: Style.unifiedSearchResultSublineFontSize
    property color baseGradientColor: palette.light
    property int animationRectangleWidth: Style.trayWindowWidth

    // One shape: a rounded bar in the light colour with its stripe sweeping
    // over it, clipped to the bar.
    component SkeletonShape: Rectangle {
        id: shape
        property Item reference: unifiedSearchResultSkeletonItemDetails

        color: unifiedSearchResultSkeletonItemDetails.baseGradientColor
        radius: Math.min(Style.veryRoundedButtonRadius, height / 2)
        clip: true

        Loader {
            height: parent.height
            Component.onCompleted: x = mapFromItem(shape.reference, 0, 0).x
            sourceComponent: UnifiedSearchResultItemSkeletonGradientRectangle {
                width: unifiedSearchResultSkeletonItemDetails.animationRectangleWidth
                height: parent ? parent.height : 0
            }
        }
    }

    height: Style.trayWindowHeaderHeight
    spacing: Style.trayHorizontalMargin

    Accessible.role: Accessible.ListItem
    Accessible.name: qsTr("Search result skeleton.")

    SkeletonShape {
        id: thumbnail
        property int whiteSpace: Style.trayListItemIconSize - unifiedSearchResultSkeletonItemDetails.iconWidth
        Layout.preferredWidth: unifiedSearchResultSkeletonItemDetails.iconWidth
        Layout.preferredHeight: unifiedSearchResultSkeletonItemDetails.iconWidth
        Layout.alignment: Qt.AlignVCenter
        Layout.leftMargin: Style.trayHorizontalMargin + whiteSpace * (0.5 - Style.thumbnailImageSizeReduction)
        Layout.rightMargin: whiteSpace * (0.5 + Style.thumbnailImageSizeReduction)
        radius: width / 2
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
        Layout.rightMargin: Style.trayHorizontalMargin
        spacing: Style.standardSpacing

        SkeletonShape {
            Layout.fillWidth: true
            Layout.preferredHeight: unifiedSearchResultSkeletonItemDetails.titleFontSize
        }

        SkeletonShape {
            Layout.fillWidth: true
            Layout.preferredHeight: unifiedSearchResultSkeletonItemDetails.sublineFontSize
        }
    }
}
