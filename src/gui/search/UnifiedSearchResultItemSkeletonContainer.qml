import QtQuick
import QtQuick.Layouts
import Style

// The loading skeleton: a section heading stand-in and as many row
// stand-ins as fit the height.
ColumnLayout {
    id: unifiedSearchResultsListViewSkeletonColumn

    property int animationRectangleWidth: Style.trayWindowWidth

    clip: true

    Item {
        id: headerPlaceholder
        objectName: "skeletonHeaderPlaceholder"
        Layout.preferredWidth: headerMetrics.boundingRect.width
        Layout.preferredHeight: headerMetrics.boundingRect.height
        Layout.topMargin: Style.unifiedSearchResultSectionItemVerticalPadding / 2
        Layout.bottomMargin: Style.unifiedSearchResultSectionItemVerticalPadding / 2
        Layout.leftMargin: Style.unifiedSearchResultSectionItemLeftPadding

        TextMetrics {
            id: headerMetrics
            text: "Dummy text"
            font.pixelSize: Style.unifiedSearchResultTitleFontSize
        }

        UnifiedSearchResultItemSkeleton.SkeletonShape {
            anchors.fill: parent
            reference: headerPlaceholder
            stripeWidth: unifiedSearchResultsListViewSkeletonColumn.animationRectangleWidth
        }
    }

    Repeater {
        objectName: "skeletonRows"
        model: Math.ceil(unifiedSearchResultsListViewSkeletonColumn.height / Style.trayWindowHeaderHeight)

        UnifiedSearchResultItemSkeleton {
            Layout.fillWidth: true
            Layout.preferredHeight: Style.trayWindowHeaderHeight
            animationRectangleWidth: unifiedSearchResultsListViewSkeletonColumn.animationRectangleWidth
        }
    }

    Item {
        Layout.fillHeight: true
    }
}
