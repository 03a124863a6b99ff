// The activity record: parsing of the server's OCS JSON entries, the
// file-type icon of a MIME type, and the meta-type registration.
#include "gui/activity/activity.h"

#include <QtCore/QJsonArray>
#include <QtCore/QMimeDatabase>
#include <QtCore/QRegularExpression>

#include <cmath>
#include <limits>

namespace FRW {

namespace {
    // A JSON number with an integral value inside T's range; anything else 0.
    template <typename T>
    T integralValue(const QJsonValue &value)
    {
        // A number sent as a string, such as "12", is not parsed and reads as 0, as do null and a
        // missing key, so callers cannot tell a real 0 from bad input.
        if (!value.isDouble()) {
            return 0;
        }
        const double d = value.toDouble();
        // The lower limit of a signed T is a power of two and exact as a double, while the upper
        // limit of a 64-bit type is not: 2^63-1 would round up to 2^63. The bound is therefore
        // written as the negated minimum and excluded. For int, -2147483648 and 2147483647 pass,
        // 2147483648 and 1.5 give 0.
        if (!std::isfinite(d) || std::floor(d) != d || d < double(std::numeric_limits<T>::min())
            || d >= -double(std::numeric_limits<T>::min())) {
            return 0;
        }
        // The cast is defined only because the checks above have shown that the value fits T.
        return T(d);
    }

    // A link of a server entry made absolute against the account URL. A
    // server-relative link starts at the server root, not the account path,
    // and keeps its query (read as a local path, "?dir=/x" would become part
    // of the path and the link would lead nowhere).
    QUrl resolveActivityLink(const QUrl &accountUrl, const QString &link)
    {
        // A link with two leading slashes names its own host, so it does not count as
        // server-relative and takes the other branch.
        const bool serverRelative = link.startsWith(QLatin1Char('/')) && !link.startsWith(QLatin1String("//"));
        QUrl url = serverRelative ? QUrl(link) : QUrl::fromUserInput(link);
        // An empty link ends here too and stays an empty QUrl, which fromActivityJson relies on
        // when it tests whether a calendar entry still needs a link.
        if (!url.isValid()) {
            return QUrl();
        }
        // A server-relative link has no host yet and takes scheme and host from the account. With
        // an account at host "cloud" under the path "/nc", the link "/apps/files?dir=/x" keeps its
        // path and query and does not gain "/nc". The host is read fully decoded and set in
        // decoded mode, so that both calls agree on its form.
        if (url.host(QUrl::FullyDecoded).isEmpty()) {
            url.setScheme(accountUrl.scheme());
            url.setHost(accountUrl.host(QUrl::FullyDecoded), QUrl::DecodedMode);
        }
        // QUrl reports -1 for a port that is not set. If the account URL has none either, setting
        // -1 leaves the link without a port.
        if (url.port() == -1) {
            url.setPort(accountUrl.port());
        }
        return url;
    }

    // The template with every placeholder "{key}" replaced by its parameter's
    // name; a key without a parameter is entered empty and renders as nothing.
    QString renderRichSubject(const QString &subjectRich, QVariantMap *parameters)
    {
        // The capture includes the braces, so the whole "{key}" can be replaced later. A key needs
        // a letter and at least one further character: "{file}" matches, "{a}" stays as plain
        // text.
        static const QRegularExpression placeholder(QStringLiteral("({[A-Za-z][A-Za-z0-9\\-_.]+})"));
        static const QRegularExpression braces(QStringLiteral("[{}]"));
        QString display = subjectRich;
        // Matching runs over the unchanged template while the replacements go into display, so a
        // longer or shorter name cannot shift the positions of later matches.
        auto it = placeholder.globalMatch(subjectRich);
        while (it.hasNext()) {
            const QString matched = it.next().captured(1);
            const QString key = QString(matched).remove(braces);
            // The non-const operator[] is what enters a missing key into the caller's map, which
            // is why the map comes as a pointer. "{user} shared {file}" with only user = "Ann"
            // renders as "Ann shared " and leaves the map with an invalid value under "file".
            const auto parameter = Activity::richParameter((*parameters)[key]);
            // This replaces each occurrence of the placeholder at once, so when the same key is
            // matched again there is normally nothing left to replace.
            display.replace(matched, parameter._name);
        }
        return display;
    }

    // Reads one element of "previews". Missing keys turn into empty strings, 0 or false, so an
    // incomplete element still gives a record.
    PreviewData previewFromJson(const QJsonObject &json, const QUrl &accountUrl, const QMimeDatabase &mimeDb)
    {
        PreviewData preview;
        preview._link = json.value(QStringLiteral("link")).toString();
        preview._mimeType = json.value(QStringLiteral("mimeType")).toString();
        preview._fileId = integralValue<int>(json.value(QStringLiteral("fileId")));
        preview._view = json.value(QStringLiteral("view")).toString();
        preview._filename = json.value(QStringLiteral("filename")).toString();
        // A name unknown to the MIME database gives an invalid type, for which fileTypeIconName
        // falls back to the generic file icon.
        const QMimeType mimeType = mimeDb.mimeTypeForName(preview._mimeType);
        // Text and PDF entries ignore the server's "source" and show a file-type icon instead:
        // "application/pdf" gets a source ending in "/filetypes/application-pdf.svg". Other types
        // keep what the server sent, including its own word on whether that is an icon.
        if (preview._mimeType.contains(QLatin1String("text/")) || preview._mimeType.contains(QLatin1String("/pdf"))) {
            preview._source = accountUrl.toString() + Activity::relativeFileTypeIconPath(mimeType);
            preview._isMimeTypeIcon = true;
        } else {
            preview._source = json.value(QStringLiteral("source")).toString();
            preview._isMimeTypeIcon = json.value(QStringLiteral("isMimeTypeIcon")).toBool(false);
        }
        return preview;
    }

    // Entries with previews show a tinted local icon instead of the server's.
    QString tintedIcon(const QString &icon)
    {
        // Pairs of the name looked for in the server's icon and the local file that stands in for
        // it. The search is for a substring because the icon may be a whole URL. The first
        // matching row decides, and an icon matching none is returned unchanged.
        static const QList<QPair<QLatin1String, QLatin1String>> tinted{{QLatin1String("add-color.svg"), QLatin1String("add.svg")},
            {QLatin1String("delete.svg"), QLatin1String("delete.svg")}, {QLatin1String("change.svg"), QLatin1String("change.svg")}};
        for (const auto &[server, local] : tinted) {
            if (icon.contains(server)) {
                return QStringLiteral("image://svgimage-custom-color/") + local;
            }
        }
        return icon;
    }
}

// Gives code outside this file the same checked conversion, since the template is local to it.
qint64 jsonInt64(const QJsonValue &value)
{
    return integralValue<qint64>(value);
}

// The label arrives percent-encoded, so "Mark%20read" becomes "Mark read". The JSON key "type"
// supplies the verb on which the click handling decides. The image sources are not part of the
// JSON and stay empty.
ActivityLink ActivityLink::fromJsonObject(const QJsonObject &obj)
{
    ActivityLink link;
    link._label = QUrl::fromPercentEncoding(obj.value(QStringLiteral("label")).toString().toUtf8());
    link._link = obj.value(QStringLiteral("link")).toString();
    link._verb = obj.value(QStringLiteral("type")).toString().toUtf8();
    link._primary = obj.value(QStringLiteral("primary")).toBool(false);
    return link;
}

Activity::RichSubjectParameter Activity::richParameter(const QVariant &value)
{
    // The exact type is compared first because QVariant's value() would also try a conversion. An
    // invalid variant, as renderRichSubject enters for an unknown key, therefore yields the empty
    // parameter.
    if (value.metaType() == QMetaType::fromType<RichSubjectParameter>()) {
        return value.value<RichSubjectParameter>();
    }
    return RichSubjectParameter();
}

// Builds the record in a fixed order: plain fields, then the rich subject, which may still fill in
// the link, then previews, which may change the icon, then actions. A null account is allowed and
// leaves the account name empty and links without a host to borrow.
Activity Activity::fromActivityJson(const QJsonObject &json, const AccountPtr &account)
{
    const QString user = json.value(QStringLiteral("user")).toString();
    const QUrl accountUrl = account ? account->url() : QUrl();

    Activity activity;
    activity._type = ActivityType;
    activity._objectType = json.value(QStringLiteral("object_type")).toString();
    activity._objectId = integralValue<int>(json.value(QStringLiteral("object_id")));
    activity._objectName = json.value(QStringLiteral("object_name")).toString();
    activity._id = integralValue<qint64>(json.value(QStringLiteral("activity_id")));
    activity._fileAction = json.value(QStringLiteral("type")).toString();
    activity._accName = account ? account->displayName() : QString();
    activity._subject = json.value(QStringLiteral("subject")).toString();
    activity._message = json.value(QStringLiteral("message")).toString();
    activity._file = activity._objectName;
    activity._link = resolveActivityLink(accountUrl, json.value(QStringLiteral("link")).toString());
    // Text that is not an ISO date gives an invalid time, and such an entry sorts behind the dated
    // ones.
    activity._dateTime = QDateTime::fromString(json.value(QStringLiteral("datetime")).toString(), Qt::ISODate);
    activity._icon = json.value(QStringLiteral("icon")).toString();
    // The account is tested before davUser() is called on it, so the order of these conditions
    // matters when the account is null.
    activity._isCurrentUserFileActivity =
        activity._objectType == QLatin1String("files") && account && user == account->davUser();
    activity._isMultiObjectActivity = json.value(QStringLiteral("objects")).toObject().size() > 1;

    const QJsonArray subjectRich = json.value(QStringLiteral("subject_rich")).toArray();
    // The array holds the template first and the parameter object second. With fewer than two
    // elements the rich fields and _subjectDisplay stay empty.
    if (subjectRich.size() > 1) {
        activity._subjectRich = subjectRich.at(0).toString();
        const QJsonObject parameters = subjectRich.at(1).toObject();
        // QJsonObject iterates its keys in ascending order.
        for (auto it = parameters.begin(); it != parameters.end(); ++it) {
            const QJsonObject p = it.value().toObject();
            RichSubjectParameter parameter;
            parameter._type = p.value(QStringLiteral("type")).toString();
            parameter._id = p.value(QStringLiteral("id")).toString();
            parameter._name = p.value(QStringLiteral("name")).toString();
            if (p.contains(QStringLiteral("path"))) {
                parameter._path = p.value(QStringLiteral("path")).toString();
            }
            parameter._link = resolveActivityLink(accountUrl, p.value(QStringLiteral("link")).toString());
            // Stored as the exact record type, since richParameter accepts nothing else.
            activity._subjectRichParameters[it.key()] = QVariant::fromValue(parameter);
            // The first parameter in key order with a usable link wins, because _link is no longer
            // empty afterwards. If "calendar" has no link and "event" has one, the entry opens the
            // event.
            if (activity._objectType == QLatin1String("calendar") && activity._link.isEmpty()) {
                activity._link = parameter._link;
            }
        }
        // Must follow the loop: a placeholder rendered before its parameter is stored would come
        // out empty.
        activity._subjectDisplay = renderRichSubject(activity._subjectRich, &activity._subjectRichParameters);
    }

    const QJsonArray previews = json.value(QStringLiteral("previews")).toArray();
    if (!previews.isEmpty()) {
        const QMimeDatabase mimeDb;
        for (const QJsonValue &preview : previews) {
            activity._previews.append(previewFromJson(preview.toObject(), accountUrl, mimeDb));
        }
        activity._icon = tintedIcon(activity._icon);
    }

    const QJsonArray actions = json.value(QStringLiteral("actions")).toArray();
    for (const QJsonValue &action : actions) {
        // An element that is not an object still adds an empty link, so positions in _links match
        // those in the server's array.
        activity._links.append(ActivityLink::fromJsonObject(action.toObject()));
    }
    return activity;
}

QString Activity::fileTypeIconName(const QMimeType &mimeType)
{
    struct Row
    {
        QStringList inherits;
        const char *icon;
    };
    // The order of the rows counts, as the first one with a matching type gives the icon. The
    // table is static and built once, on the first call.
    static const QList<Row> documentRows{
        {{QStringLiteral("application/vnd.oasis.opendocument.text"), QStringLiteral("application/msword"),
             QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
             QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.template"),
             QStringLiteral("application/vnd.ms-word.document.macroEnabled.12"),
             QStringLiteral("application/vnd.ms-word.template.macroEnabled.12"), QStringLiteral("application/vnd.apple.pages")},
            "x-office-document.svg"},
        {{QStringLiteral("application/vnd.oasis.opendocument.graphics")}, "x-office-drawing.svg"},
        {{QStringLiteral("application/vnd.oasis.opendocument.presentation"), QStringLiteral("application/vnd.ms-powerpoint"),
             QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation"),
             QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.template"),
             QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.slideshow"),
             QStringLiteral("application/vnd.ms-powerpoint.addin.macroEnabled.12"),
             QStringLiteral("application/vnd.ms-powerpoint.presentation.macroEnabled.12"),
             QStringLiteral("application/vnd.ms-powerpoint.template.macroEnabled.12"),
             QStringLiteral("application/vnd.ms-powerpoint.slideshow.macroEnabled.12"), QStringLiteral("application/vnd.apple.keynote")},
            "x-office-presentation.svg"},
        // Spreadsheets share the text documents' icon.
        {{QStringLiteral("application/vnd.oasis.opendocument.spreadsheet"), QStringLiteral("application/vnd.ms-excel"),
             QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"),
             QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.template"),
             QStringLiteral("application/vnd.ms-excel.sheet.macroEnabled.12"),
             QStringLiteral("application/vnd.ms-excel.template.macroEnabled.12"),
             QStringLiteral("application/vnd.ms-excel.addin.macroEnabled.12"),
             QStringLiteral("application/vnd.ms-excel.sheet.binary.macroEnabled.12"), QStringLiteral("application/vnd.apple.numbers")},
            "x-office-document.svg"},
        {{QStringLiteral("application/pdf")}, "application-pdf.svg"},
    };

    if (!mimeType.isValid()) {
        return QStringLiteral("file.svg");
    }
    // inherits() follows the parent types, so this covers whatever the MIME database derives from
    // plain text. As it comes before the prefix test, such a type gets the text icon even when its
    // name starts with "image".
    if (mimeType.inherits(QStringLiteral("text/plain"))) {
        return QStringLiteral("text.svg");
    }
    if (mimeType.inherits(QStringLiteral("inode/directory"))) {
        return QStringLiteral("folder.svg");
    }
    const QString name = mimeType.name();
    // The prefix doubles as the icon's name: "audio/flac" gives "audio.svg".
    for (const char *prefix : {"image", "audio", "video"}) {
        if (name.startsWith(QLatin1String(prefix))) {
            return QLatin1String(prefix) + QStringLiteral(".svg");
        }
    }
    for (const Row &row : documentRows) {
        for (const QString &parent : row.inherits) {
            // Testing by inheritance lets a type without a row of its own take the icon of a
            // listed parent.
            if (mimeType.inherits(parent)) {
                return QLatin1String(row.icon);
            }
        }
    }
    return QStringLiteral("file.svg");
}

QString Activity::relativeFileTypeIconPath(const QMimeType &mimeType)
{
    // The leading slash lets previewFromJson append the path directly to the account URL.
    return QStringLiteral("/index.php/apps/theming/img/core/filetypes/") + fileTypeIconName(mimeType);
}

QString Activity::themeFileTypeIconPath(const QMimeType &mimeType)
{
    return QStringLiteral(":/client/theme/filetypes/") + fileTypeIconName(mimeType);
}

void registerActivityMetaTypes()
{
    // The names are spelled with the namespace, matching the Q_PROPERTY declarations. The list and
    // the rich-subject parameter are registered under two names each, so that a lookup by either
    // spelling finds the same type.
    qRegisterMetaType<Activity>("FRW::Activity");
    qRegisterMetaType<Activity::Type>("FRW::Activity::Type");
    qRegisterMetaType<ActivityLink>("FRW::ActivityLink");
    qRegisterMetaType<PreviewData>("FRW::PreviewData");
    qRegisterMetaType<ParloNotificationData>("FRW::ParloNotificationData");
    qRegisterMetaType<ActivityList>("QList<FRW::Activity>");
    qRegisterMetaType<ActivityList>("FRW::ActivityList");
    qRegisterMetaType<RichSubjectParameter>("FRW::RichSubjectParameter");
    qRegisterMetaType<RichSubjectParameter>("FRW::Activity::RichSubjectParameter");
}

}
