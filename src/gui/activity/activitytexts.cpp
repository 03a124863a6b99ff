// What the tray shows of an activity: subject texts, the preview's title and
// subtitle, a symbolic icon name, the actions offered, and which entries
// appear where. Pure functions of one record.
#include "gui/activity/activity.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

namespace FRW {

namespace {
    // Gives the last component of a path: "Docs/report.txt" becomes "report.txt". A path without
    // one, such as "/Photos/" or ".", comes back trimmed but whole, so the result is empty only
    // for blank input. Callers rely on that to move on to their next source.
    QString displayFileName(const QString &path)
    {
        const QString trimmed = path.trimmed();
        if (trimmed.isEmpty()) {
            return QString();
        }
        const QString name = QFileInfo(trimmed).fileName();
        return name.isEmpty() || name == QLatin1String(".") ? trimmed : name;
    }

    // The path wins over the name, even when it turns out blank; the name is read only if the path
    // is empty.
    QString parameterEntryTitle(const Activity::RichSubjectParameter &parameter)
    {
        return displayFileName(parameter._path.isEmpty() ? parameter._name : parameter._path);
    }

    // Entries come out in key order, because QVariantMap is sorted. Parameters without a title are
    // dropped here, so whichever entry a caller picks has something to show.
    QList<SubjectParameterEntry> subjectParameterEntries(const QVariantMap &parameters)
    {
        QList<SubjectParameterEntry> entries;
        for (auto it = parameters.begin(); it != parameters.end(); ++it) {
            const auto parameter = Activity::richParameter(it.value());
            const QString title = parameterEntryTitle(parameter);
            if (!title.isEmpty()) {
                entries.append({it.key(), parameter._type, title});
            }
        }
        return entries;
    }

    // The type list's order is the preference.
    SubjectParameterEntry firstEntryOfTypes(const QList<SubjectParameterEntry> &entries, const QStringList &types)
    {
        for (const QString &type : types) {
            for (const auto &entry : entries) {
                if (entry.type == type) {
                    return entry;
                }
            }
        }
        // An entry with an empty title stands for "none found"; callers test the title.
        return {};
    }

    // Blanking a placeholder leaves its surrounding spaces behind: "You changed {file} in Docs"
    // would otherwise show two spaces before "in".
    QString collapseWhitespace(const QString &text)
    {
        static const QRegularExpression whitespace(QStringLiteral("\\s+"));
        return QString(text).replace(whitespace, QStringLiteral(" ")).trimmed();
    }

    QVariantMap actionEntry(const QString &label, const QString &actionType, int actionIndex, const QByteArray &verb)
    {
        QVariantMap entry{{QStringLiteral("label"), label}, {QStringLiteral("actionType"), actionType},
            {QStringLiteral("actionIndex"), actionIndex}};
        // The key is left out rather than set empty, so a reader can test for its presence.
        if (!verb.isEmpty()) {
            entry.insert(QStringLiteral("verb"), QString::fromUtf8(verb));
        }
        return entry;
    }

    // Ignored files count as a problem here too; systemIconName makes its own exception for them.
    bool isProblemStatus(SyncFileItem::Status status)
    {
        return status != SyncFileItem::NoStatus && status != SyncFileItem::Success;
    }
}

QString Activity::displaySubject() const
{
    return _subjectDisplay.isEmpty() ? _subject : _subjectDisplay;
}

QString Activity::subjectOrMessage() const
{
    for (const QString *text : {&_subjectDisplay, &_subject, &_message}) {
        if (!text->isEmpty()) {
            return *text;
        }
    }
    return QString();
}

// Fills the rich subject with parameter names but blanks the one for key, which the preview
// already shows as its title. With "{user} changed {file}", user "admin" and key "file", the
// result is "admin changed". Without a rich subject or a key, the display subject is returned
// untouched.
QString Activity::subjectWithoutParameter(const QString &key) const
{
    if (_subjectRich.isEmpty() || key.isEmpty()) {
        return displaySubject();
    }
    QString text = _subjectRich;
    for (auto it = _subjectRichParameters.begin(); it != _subjectRichParameters.end(); ++it) {
        const QString placeholder = QLatin1Char('{') + it.key() + QLatin1Char('}');
        text.replace(placeholder, it.key() == key ? QString() : richParameter(it.value())._name);
    }
    return collapseWhitespace(text);
}

// Picks what the activity is about: files first, then calendar, task and deck items, then other
// types. A user is never picked, since that names who acted and not what was acted on.
SubjectParameterEntry Activity::primarySubjectParameter() const
{
    const auto entries = subjectParameterEntries(_subjectRichParameters);
    const auto file = firstEntryOfTypes(entries, {QStringLiteral("file"), QStringLiteral("files")});
    if (!file.title.isEmpty()) {
        return file;
    }
    const auto item = firstEntryOfTypes(entries,
        {QStringLiteral("event"), QStringLiteral("calendar-event"), QStringLiteral("task"), QStringLiteral("todo"),
            QStringLiteral("deck-card"), QStringLiteral("deck-board")});
    if (!item.title.isEmpty()) {
        return item;
    }
    for (const auto &entry : entries) {
        if (entry.type != QLatin1String("user") && entry.type != QLatin1String("calendar")) {
            return entry;
        }
    }
    // Only calendars can still match here, because the loop before took everything else that is
    // not a user. A calendar is thus chosen only when nothing more specific exists.
    for (const auto &entry : entries) {
        if (entry.type != QLatin1String("user")) {
            return entry;
        }
    }
    return {};
}

QPair<QString, QString> Activity::previewTitleAndSubtitle() const
{
    QString title;
    for (const auto &preview : _previews) {
        title = displayFileName(preview._filename);
        if (!title.isEmpty()) {
            break;
        }
    }
    // Stays empty unless the title comes from a subject parameter. The subtitle then keeps the
    // full subject, as no part of it was moved into the title.
    QString parameterKey;
    if (title.isEmpty()) {
        const auto primary = primarySubjectParameter();
        parameterKey = primary.key;
        title = primary.title;
    }
    if (title.isEmpty()) {
        for (const QString *name : {&_objectName, &_file, &_renamedFile}) {
            title = displayFileName(*name);
            if (!title.isEmpty()) {
                break;
            }
        }
    }
    QString subtitle;
    if (_type == SyncFileItemType) {
        subtitle = _message.isEmpty() ? displaySubject() : _message;
    } else {
        subtitle = subjectWithoutParameter(parameterKey);
    }
    // With no name to show, the subject moves up to be the title and the message takes the second
    // line.
    if (title.isEmpty()) {
        title = displaySubject();
        subtitle = _message;
    }
    // Avoids printing the same text twice; the subtitle may become empty.
    if (title == subtitle) {
        subtitle = _message;
    }
    return {title, subtitle};
}

QString Activity::systemIconName() const
{
    switch (_type) {
    case DummyFetchingActivityType:
    case DummyMoreActivitiesAvailableType:
        return QStringLiteral("clock");
    case OpenSettingsNotificationType:
    case NotificationType:
        return QStringLiteral("bell");
    case SyncResultType:
        return QStringLiteral("exclamationmark.triangle");
    case SyncFileItemType:
        // Tested before the file action, so a deletion that failed shows the warning triangle and
        // not the trash. Ignored files pass through to the ordinary icons.
        if (isProblemStatus(_syncFileItemStatus) && _syncFileItemStatus != SyncFileItem::FileIgnored) {
            return QStringLiteral("exclamationmark.triangle");
        }
        if (_fileAction == QLatin1String("file_deleted")) {
            return QStringLiteral("trash");
        }
        if (_fileAction == QLatin1String("file_renamed")) {
            return QStringLiteral("pencil");
        }
        return QStringLiteral("doc");
    case ActivityType:
        if (_objectType == QLatin1String("chat") || _objectType == QLatin1String("room") || _objectType == QLatin1String("call")) {
            return QStringLiteral("message");
        }
        if (_objectType == QLatin1String("calendar")) {
            return QStringLiteral("calendar");
        }
        if (_fileAction == QLatin1String("file_deleted")) {
            return QStringLiteral("trash");
        }
        return QStringLiteral("doc");
    }
    return QStringLiteral("doc");
}

// A negative limit means all links. Otherwise limit is the highest index looked at, and skipped
// links count towards it: with limit 2, links 0 to 2 are examined.
QList<IndexedActivityLink> Activity::actionLinks(int limit) const
{
    QList<IndexedActivityLink> result;
    for (int i = 0; i < _links.size() && (limit < 0 || i <= limit); ++i) {
        const ActivityLink &link = _links.at(i);
        if (link._verb == "DELETE" && _objectType != QLatin1String("remote_share")) {
            continue;
        }
        if (link._verb == "WEB" && _objectType == QLatin1String("chat")) {
            continue;
        }
        if (link._label.isEmpty()) {
            continue;
        }
        // Keeps the position in _links, not in the filtered result. If link 0 is skipped, the
        // first entry returned still carries index 1.
        result.append({i, link});
    }
    return result;
}

QVariantList Activity::previewActions() const
{
    QVariantList actions;
    const auto links = actionLinks(-1);
    for (const auto &indexed : links) {
        // A reply needs text from the user, so its button opens the activity list instead of
        // triggering the link.
        const QString actionType = indexed.link._verb == "REPLY" ? QStringLiteral("openActivities") : QStringLiteral("trigger");
        actions.append(actionEntry(indexed.link._label, actionType, indexed.actionIndex, indexed.link._verb));
    }
    // Dismissal is no entry of _links, hence index -1. It depends on the unfiltered links, so it
    // can be offered even when none of them became a button.
    if (canDismiss()) {
        actions.append(actionEntry(QCoreApplication::translate("ActivityItemContent", "Dismiss"), QStringLiteral("dismiss"), -1, "DELETE"));
    }
    return actions;
}

// The four statuses listed refuse dismissal whatever links exist; for the rest, one link of any
// kind is enough.
bool Activity::canDismiss() const
{
    switch (_syncFileItemStatus) {
    case SyncFileItem::Conflict:
    case SyncFileItem::FileNameInvalid:
    case SyncFileItem::FileNameInvalidOnServer:
    case SyncFileItem::FileNameClash:
        return false;
    default:
        return !_links.isEmpty();
    }
}

bool Activity::isNotification() const
{
    return _type == NotificationType || _type == OpenSettingsNotificationType;
}

bool Activity::isSyncProblem() const
{
    return _type == SyncResultType || (_type == SyncFileItemType && isProblemStatus(_syncFileItemStatus));
}

// For synchronised files this is the exact opposite of isSyncProblem, so each such entry belongs
// to one of the two groups and never both.
bool Activity::isRecentActivityCandidate() const
{
    return _type == ActivityType || (_type == SyncFileItemType && !isProblemStatus(_syncFileItemStatus));
}

}
