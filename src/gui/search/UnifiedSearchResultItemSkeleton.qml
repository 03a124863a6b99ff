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

    // One shape: a bar in the light colour with its stripe sweeping over it,
    // drawn through a rounded mask so that neither shows past the corners.
    // Self-contained, so that the container's heading uses it too.
    component SkeletonShape: Item {
        id: shape

        property Item reference: shape
        property color baseColor: palette.light
        property real radius: Style.veryRoundedButtonRadius
        property int stripeWidth: Style.trayWindowWidth

        Rectangle {
            id: base
            objectName: "skeletonShapeBase"
            anchors.fill: parent
            color: shape.baseColor
            clip: true
            visible: false

            Loader {
                height: parent.height
                Component.onCompleted: x = mapFromItem(shape.reference, 0, 0).x
                sourceComponent: UnifiedSearchResultItemSkeletonGradientRectangle {
                    width: shape.stripeWidth
                    height: parent ? parent.height : 0
                }
            }
        }

        Rectangle {
            id: mask
            anchors.fill: parent
            color: "white"
            radius: shape.radius
            visible: false
        }

        OpacityMask {
            objectName: "skeletonShapeMask"
            anchors.fill: parent
            source: base
            maskSource: mask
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
        reference: unifiedSearchResultSkeletonItemDetails
        baseColor: unifiedSearchResultSkeletonItemDetails.baseGradientColor
        stripeWidth: unifiedSearchResultSkeletonItemDetails.animationRectangleWidth
        // As large as the side: a circle.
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
            reference: unifiedSearchResultSkeletonItemDetails
            baseColor: unifiedSearchResultSkeletonItemDetails.baseGradientColor
            stripeWidth: unifiedSearchResultSkeletonItemDetails.animationRectangleWidth
        }

        SkeletonShape {
            Layout.fillWidth: true
            Layout.preferredHeight: unifiedSearchResultSkeletonItemDetails.sublineFontSize
            reference: unifiedSearchResultSkeletonItemDetails
            baseColor: unifiedSearchResultSkeletonItemDetails.baseGradientColor
            stripeWidth: unifiedSearchResultSkeletonItemDetails.animationRectangleWidth
        }
    }
}
