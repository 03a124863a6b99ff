import QtQuick
import QtQuick.Controls
import com.brimvale.desktopclient

ApplicationWindow {
    id: root

    property var accountState: null
    property string localPath: ""
    // The program's window title, set by the host.
    property string programTitle: Qt.application.displayName

    width: 400
    height: 500
    minimumWidth: 300
    minimumHeight: 300
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    title: qsTr("File details of %1 · %2").arg(fileDetailsView.fileDetails.name).arg(programTitle)

    FileDetailsView {
        id: fileDetailsView
        objectName: "fileDetailsView"
        anchors.fill: parent
        accountState: root.accountState
        localPath: root.localPath
    }
}
