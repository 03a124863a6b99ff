#pragma once
// The message protocol of the shell-extensions endpoint: its name, the
// encoding of one message and the check of its protocol version. Built into
// the program, not into the common library.

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace VfsShellExtensions {

QString serverName(const QString &applicationName);
// The endpoint name of this program.
QString defaultServerName();

namespace Protocol {
    constexpr auto version = "2.0";
    constexpr auto versionKey = "version";
    constexpr auto thumbnailProviderRequestKey = "thumbnailProviderRequest";
    constexpr auto customStateProviderRequestKey = "customStateProviderRequest";
    constexpr auto filePathKey = "filePath";
    constexpr auto fileSizeKey = "fileSize";
    constexpr auto widthKey = "width";
    constexpr auto heightKey = "height";
    constexpr auto thumbnailDataKey = "thumbnailData";
    constexpr auto customStateDataKey = "customStateData";
    constexpr auto statesKey = "states";

    // Compact JSON of the map with "version" set to this protocol's.
    QByteArray encodeMessage(const QVariantMap &message);
    // True when the message carries this protocol's version; logged otherwise.
    bool validateProtocolVersion(const QVariantMap &message);
}

}
