import QtQuick
import QtQuick.Controls

// A label that always shows its text literally, whatever format is asked for.
Label {
    function enforcePlainText() {
        if (textFormat !== Text.PlainText) {
            console.log("WARNING: this label was set to a non-plain text format. Resetting to plain text.")
            textFormat = Text.PlainText
        }
    }

    textFormat: Text.PlainText
    onTextFormatChanged: enforcePlainText()
    Component.onCompleted: enforcePlainText()
}
