import QtQuick
import QtQuick.Controls
import Style
import com.brimvale.desktopclient
import "qrc:/qml/src/gui/activity/qml"

// The file's server activity in the tray's activity rows (icons, links, rich
// text), without the rows' action buttons.
ActivityList {
    id: root

    property alias localPath: activityModel.localPath
    property alias accountState: activityModel.accountState

    isFileActivityList: true
    model: FileActivityListModel {
        id: activityModel
    }
}
