import QtQuick
import QtQuick.Controls
import Style
import com.brimvale.desktopclient

TextField {
    id: root

    signal userAcceptedDate

    property alias date: backend.date
    property alias dateInMs: backend.dateMsecs
    property alias minimumDate: backend.minimumDate
    property alias minimumDateMs: backend.minimumDateMsecs
    property alias maximumDate: backend.maximumDate
    property alias maximumDateMs: backend.maximumDateMsecs
    property bool validInput: backend.validDate

    function updateText() {
        text = backend.dateString;
    }

    inputMethodHints: Qt.ImhDate
    text: backend.dateString
    rightPadding: submitButton.width + 4
    onTextChanged: backend.dateString = text
    onAccepted: {
        backend.dateString = text;
        root.userAcceptedDate();
    }

    DateFieldBackend {
        id: backend
        onDateStringChanged: {
            if (!root.activeFocus) {
                root.updateText();
            }
        }
    }

    Button {
        id: submitButton
        objectName: "submitButton"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        flat: true
        icon.source: "image://svgimage-custom-color/confirm.svg/" + palette.buttonText
        icon.width: Style.smallIconSize
        icon.height: Style.smallIconSize
        Accessible.name: qsTr("Confirm")
        enabled: root.text !== "" && root.validInput
        onClicked: root.accepted()
    }
}
