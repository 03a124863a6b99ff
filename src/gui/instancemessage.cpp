/*
 * Turns argument lists and set-up answers into bytes and back; the encode and decode functions of
 * a pair have to change together, since two processes exchange the result.
 */
#include "gui/instancemessage.h"

namespace FRW::InstanceMessage {

QByteArray encodeOptions(const QStringList &arguments)
{
    QByteArray message(parseOptions);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (i > 0) {
            message += '|';
        }
        message += arguments.at(i).toUtf8().toPercentEncoding();
    }
    return message;
}

Decoded decode(const QByteArray &message)
{
    Decoded result;
    if (message.startsWith(parseOptions)) {
        result.kind = Kind::ParseOptions;
        // sizeof counts the terminating zero: 18 - 1 = 17 characters of prefix are skipped.
        const QByteArray payload = message.mid(qsizetype(sizeof(parseOptions)) - 1);
        for (const QByteArray &part : payload.split('|')) {
            result.arguments.append(QString::fromUtf8(QByteArray::fromPercentEncoding(part)));
        }
    } else if (message.startsWith(showMainDialog)) {
        result.kind = Kind::ShowMainDialog;
    }
    return result;
}

QByteArray encodeAnswer(const Answer &answer)
{
    return QByteArray::number(answer.exitCode) + '\n' + answer.told.toUtf8();
}

std::optional<Answer> decodeAnswer(const QByteArray &bytes)
{
    const qsizetype newline = bytes.indexOf('\n');
    bool isNumber = false;
    // Without a newline, left(-1) yields the whole text, so "12" would pass as a number; the check
    // on newline refuses it. "0\nDone" gives 0 and "Done", and later newlines stay in the text.
    const int exitCode = bytes.left(newline).toInt(&isNumber);
    if (newline < 0 || !isNumber) {
        return std::nullopt;
    }
    return Answer{exitCode, QString::fromUtf8(bytes.mid(newline + 1))};
}

}
