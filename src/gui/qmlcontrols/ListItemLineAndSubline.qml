import QtQuick
import QtQuick.Layouts
import Style

// A title line with a smaller line below it, hidden when empty.
ColumnLayout {
    id: root

    property string lineText: ""
    property string sublineText: ""
    property int titleFontSize: Style.unifiedSearchResultTitleFontSize
    property int sublineFontSize: Style.unifiedSearchResultSublineFontSize

    spacing: Style.standardSpacing

    EnforcedPlainTextLabel {
        objectName: "line"
        Layout.fillWidth: true
        text: root.lineText
        elide: Text.ElideRight
        font.pixelSize: root.titleFontSize
    }

    EnforcedPlainTextLabel {
        objectName: "subline"
        Layout.fillWidth: true
        text: root.sublineText
        visible: text !== ""
        elide: Text.ElideRight
        font.pixelSize: root.sublineFontSize
    }
}
