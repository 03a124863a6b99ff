import QtQuick
import QtQuick.Layouts
import Style

// The wizard's dialog frame: a content area that fills the window less its
// margins, and a footer row of buttons below it.
Item {
    id: root

    property int windowMargin: Style.wizardWindowMargin
    // Children fill the content area (anchors.fill: parent).
    default property alias contentData: contentArea.data
    property alias footerData: footerRow.data
    readonly property alias footer: footerRow

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: root.windowMargin
        anchors.topMargin: Style.wizardWindowTopMargin
        spacing: Style.wizardSectionSpacing

        Item {
            id: contentArea
            Layout.fillWidth: true
            Layout.fillHeight: true
        }

        RowLayout {
            id: footerRow
            Layout.fillWidth: true
            spacing: Style.standardSpacing
            visible: children.length > 0
        }
    }
}
