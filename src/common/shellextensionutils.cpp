/*
 * Encodes and checks the JSON messages of the shell-extensions endpoint and forms its name.
 * encodeMessage first makes the map fit for JSON and then stamps the protocol version, which
 * validateProtocolVersion demands from a received message.
 */
#include "common/shellextensionutils.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>

Q_LOGGING_CATEGORY(lcShellExtensionUtils, "brimvale.gui.shellextensionutils", QtInfoMsg)

namespace VfsShellExtensions {

namespace {
    constexpr auto applicationName = "Halvik Zizir";

    // Byte arrays travel as their text; QJsonValue would drop them.
    QVariant jsonReady(const QVariant &value)
    {
        switch (value.typeId()) {
        case QMetaType::QByteArray:
            return QString::fromUtf8(value.toByteArray());
        case QMetaType::QVariantMap: {
            QVariantMap map = value.toMap();
            for (auto it = map.begin(); it != map.end(); ++it) {
                *it = jsonReady(*it);
            }
            return map;
        }
        // Lists and maps are walked to the bottom, so a byte array nested in a list of maps is
        // turned into text as well.
        case QMetaType::QVariantList: {
            QVariantList list = value.toList();
            for (auto &item : list) {
                item = jsonReady(item);
            }
            return list;
        }
        default:
            return value;
        }
    }
}

QString serverName(const QString &application)
{
    return application + QStringLiteral(":VfsShellExtensionsServer");
}

QString defaultServerName()
{
    return serverName(QLatin1String(applicationName));
}

QByteArray Protocol::encodeMessage(const QVariantMap &message)
{
    QVariantMap copy = jsonReady(message).toMap();
    // Inserted last, so a "version" entry of the caller's own is overwritten.
    copy.insert(QLatin1String(versionKey), QLatin1String(version));
    return QJsonDocument(QJsonObject::fromVariantMap(copy)).toJson(QJsonDocument::Compact);
}

bool Protocol::validateProtocolVersion(const QVariantMap &message)
{
    const QVariant received = message.value(QLatin1String(versionKey));
    // The type counts too: the number 2.0 is refused, only the string "2.0" passes.
    const bool valid = received.typeId() == QMetaType::QString && received.toString() == QLatin1String(version);
    if (!valid) {
        qCWarning(lcShellExtensionUtils) << "Invalid shell extensions IPC protocol: " << received << " vs " << version;
    }
    return valid;
}

}
