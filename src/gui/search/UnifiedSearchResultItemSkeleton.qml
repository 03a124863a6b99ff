import QtQuick
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Style

// A loading stand-in for one result row: a round thumbnail and two bars.
RowLayout {
    id: unifiedSearchResultSkeletonItemDetails

    property int iconWidth: Style.unifiedSearchResultIconWidth
    property int titleFontSize: Style.unifiedSearchResultTitleFontSize
    property int sublineFontSize: Style.unifiedSearchResultSublineFontSize
    property color baseGradientColor: palette.light
    property int animationRectangleWidth: Style.trayWindowWidth

    // One shape: the light base with its stripe, cut to a rounded rectangle.
    component SkeletonShape: Item {
        id: shape
        property int radius: Style.veryRoundedButtonRadius
        property Item reference: unifiedSearchResultSkeletonItemDetails

        Rectangle {
            id: base
            anchors.fill: parent
            color: unifiedSearchResultSkeletonItemDetails.baseGradientColor
            clip: true
            visible: false

            Loader {
                height: parent.height
                Component.onCompleted: x = mapFromItem(shape.reference, 0, 0).x
                sourceComponent: UnifiedSearchResultItemSkeletonGradientRectangle {
                    width: unifiedSearchResultSkeletonItemDetails.animationRectangleWidth
                    height: parent ? parent.height : 0
                }
            }
        }

        Rectangle {
            id: shapeMask
            anchors.fill: parent
            color: "white"
            radius: shape.radius
            visible: false
        }

        OpacityMask {
            anchors.fill: parent
            source: base
            maskSource: shapeMask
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
        radius: 100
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
