#pragma once
// One entry of an account's feed (server activity, server notification, sync
// result, synchronised file or a placeholder row) as a value record that QML
// reads by property name, with its actions, previews and rich-subject parts.

#include "libsync/account/account.h"
#include "libsync/syncitem/syncfileitem.h"
#include "libsync/syncitem/syncresult.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QMimeType>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

namespace FRW {

// An action the user can take on an entry.
class ActivityLink
{
    Q_GADGET
    Q_PROPERTY(QString imageSource MEMBER _imageSource)
    Q_PROPERTY(QString imageSourceHovered MEMBER _imageSourceHovered)
    Q_PROPERTY(QString label MEMBER _label)
    Q_PROPERTY(QString link MEMBER _link)
    Q_PROPERTY(QByteArray verb MEMBER _verb)
    Q_PROPERTY(bool primary MEMBER _primary)

public:
    // One element of a server entry's "actions"; the link stays as the server gave it.
    static ActivityLink fromJsonObject(const QJsonObject &obj);

    QString _imageSource;
    QString _imageSourceHovered;
    QString _label;
    QString _link;
    // The HTTP method of a server action, or a keyword the client handles
    // itself: "WEB", "REPLY", "FIX_CONFLICT_LOCALLY", ...
    QByteArray _verb;
    bool _primary = false;
};

// A thumbnail or file-type icon shown under an entry.
class PreviewData
{
    Q_GADGET
    Q_PROPERTY(QString source MEMBER _source)
    Q_PROPERTY(QString link MEMBER _link)
    Q_PROPERTY(QString mimeType MEMBER _mimeType)
    Q_PROPERTY(int fileId MEMBER _fileId)
    Q_PROPERTY(QString view MEMBER _view)
    Q_PROPERTY(bool isMimeTypeIcon MEMBER _isMimeTypeIcon)
    Q_PROPERTY(QString filename MEMBER _filename)

public:
    QString _source;
    QString _link;
    QString _mimeType;
    int _fileId = 0;
    QString _view;
    bool _isMimeTypeIcon = false;
    QString _filename;
};

// What a chat notification needs for a direct reply.
class ParloNotificationData
{
    Q_GADGET
    Q_PROPERTY(QString conversationToken MEMBER _conversationToken)
    Q_PROPERTY(QString messageId MEMBER _messageId)
    Q_PROPERTY(QString messageSent MEMBER _messageSent)
    Q_PROPERTY(QString userAvatar MEMBER _userAvatar)

public:
    QString _conversationToken;
    QString _messageId;
    QString _messageSent;
    QString _userAvatar;

    bool operator==(const ParloNotificationData &other) const
    {
        return _conversationToken == other._conversationToken && _messageId == other._messageId
            && _messageSent == other._messageSent && _userAvatar == other._userAvatar;
    }
    bool operator!=(const ParloNotificationData &other) const { return !(*this == other); }
};

// One placeholder of the server's rich subject.
class RichSubjectParameter
{
    Q_GADGET
    Q_PROPERTY(QString type MEMBER _type)
    Q_PROPERTY(QString id MEMBER _id)
    Q_PROPERTY(QString name MEMBER _name)
    Q_PROPERTY(QString path MEMBER _path)
    Q_PROPERTY(QUrl link MEMBER _link)

public:
    QString _type;
    QString _id;
    QString _name;
    QString _path; // empty when the server gave none
    QUrl _link;
};

// One rich-subject parameter summarised for previews: its key, type and the
// file name shown for it.
struct SubjectParameterEntry
{
    QString key;
    QString type;
    QString title;
};

struct IndexedActivityLink
{
    int actionIndex = 0; // position in Activity::_links
    ActivityLink link;
};

class Activity
{
    Q_GADGET
    Q_PROPERTY(FRW::Activity::Type type MEMBER _type)
    Q_PROPERTY(qint64 id MEMBER _id)
    Q_PROPERTY(QString fileAction MEMBER _fileAction)
    Q_PROPERTY(int objectId MEMBER _objectId)
    Q_PROPERTY(FRW::ParloNotificationData parloNotificationData MEMBER _parloNotificationData)
    Q_PROPERTY(QString objectType MEMBER _objectType)
    Q_PROPERTY(QString objectName MEMBER _objectName)
    Q_PROPERTY(QString subject MEMBER _subject)
    Q_PROPERTY(QString subjectRich MEMBER _subjectRich)
    Q_PROPERTY(QVariantMap subjectRichParameters MEMBER _subjectRichParameters)
    Q_PROPERTY(QString subjectDisplay MEMBER _subjectDisplay)
    Q_PROPERTY(QString message MEMBER _message)
    Q_PROPERTY(QString folder MEMBER _folder)
    Q_PROPERTY(QString file MEMBER _file)
    Q_PROPERTY(QString renamedFile MEMBER _renamedFile)
    Q_PROPERTY(bool isMultiObjectActivity MEMBER _isMultiObjectActivity)
    Q_PROPERTY(QUrl link MEMBER _link)
    Q_PROPERTY(QDateTime dateTime MEMBER _dateTime)
    Q_PROPERTY(qint64 expireAtMsecs MEMBER _expireAtMsecs)
    Q_PROPERTY(QString accName MEMBER _accName)
    Q_PROPERTY(QString icon MEMBER _icon)
    Q_PROPERTY(bool isCurrentUserFileActivity MEMBER _isCurrentUserFileActivity)
    Q_PROPERTY(QList<FRW::PreviewData> previews READ previews)
    Q_PROPERTY(QList<FRW::ActivityLink> links READ links)
    Q_PROPERTY(bool shouldNotify MEMBER _shouldNotify)

public:
    enum Type {
        DummyFetchingActivityType = 0,
        OpenSettingsNotificationType = 1,
        NotificationType = 2,
        SyncResultType = 3,
        SyncFileItemType = 4,
        ActivityType = 5,
        DummyMoreActivitiesAvailableType = 6,
    };
    Q_ENUM(Type)

    using RichSubjectParameter = FRW::RichSubjectParameter;

    // Parses one entry of the activity (or notifications) API; never fails.
    static Activity fromActivityJson(const QJsonObject &json, const AccountPtr &account);
    // The server's generic icon of a file type, relative to the server root.
    static QString relativeFileTypeIconPath(const QMimeType &mimeType);
    // The same icon as the program's theme draws it (a resource path).
    static QString themeFileTypeIconPath(const QMimeType &mimeType);
    // The file name of a file type's icon, e.g. "application-pdf.svg".
    static QString fileTypeIconName(const QMimeType &mimeType);
    // A parameter of _subjectRichParameters; anything else reads as an empty one.
    static RichSubjectParameter richParameter(const QVariant &value);

    // Display texts (activitytexts.cpp)
    QString displaySubject() const;
    QString subjectOrMessage() const;
    // The rich subject with the parameter of this key left out and the others
    // replaced by their names, white space collapsed.
    QString subjectWithoutParameter(const QString &key) const;
    SubjectParameterEntry primarySubjectParameter() const;
    QPair<QString, QString> previewTitleAndSubtitle() const;
    QString systemIconName() const;
    // Links at positions 0..limit inclusive (all for a negative limit) that
    // are shown as actions.
    QList<IndexedActivityLink> actionLinks(int limit) const;
    QVariantList previewActions() const;
    bool canDismiss() const;
    bool isNotification() const;
    bool isSyncProblem() const;
    bool isRecentActivityCandidate() const;

    QList<PreviewData> previews() const { return _previews; }
    QList<ActivityLink> links() const { return _links; }

    // Identity: type, id and account name.
    bool operator==(const Activity &other) const
    {
        return _type == other._type && _id == other._id && _accName == other._accName;
    }
    bool operator!=(const Activity &other) const { return !(*this == other); }
    // Newest first: less is later; an invalid time is earlier than any valid one.
    bool operator<(const Activity &other) const { return _dateTime > other._dateTime; }
    bool operator>(const Activity &other) const { return _dateTime < other._dateTime; }

    Type _type = DummyFetchingActivityType;
    qint64 _id = 0;
    QString _fileAction;
    int _objectId = 0;
    ParloNotificationData _parloNotificationData;
    QString _objectType;
    QString _objectName;
    QString _subject;
    QString _subjectRich;
    QVariantMap _subjectRichParameters;
    QString _subjectDisplay;
    QString _message;
    QString _folder;
    QString _file;
    QString _renamedFile;
    bool _isMultiObjectActivity = false;
    QUrl _link;
    QDateTime _dateTime;
    qint64 _expireAtMsecs = -1;
    QString _accName;
    QString _icon;
    bool _isCurrentUserFileActivity = false;
    QList<PreviewData> _previews;
    SyncFileItem::Status _syncFileItemStatus = SyncFileItem::NoStatus;
    SyncResult::Status _syncResultStatus = SyncResult::Undefined;
    QList<ActivityLink> _links;
    bool _shouldNotify = true;
};

using ActivityList = QList<Activity>;

// A JSON number with an integral value inside the 64-bit range; anything else 0.
qint64 jsonInt64(const QJsonValue &value);

// Registers the records under their meta-type names; safe to call often.
void registerActivityMetaTypes();

}

Q_DECLARE_METATYPE(FRW::Activity)
Q_DECLARE_METATYPE(FRW::ActivityLink)
Q_DECLARE_METATYPE(FRW::PreviewData)
Q_DECLARE_METATYPE(FRW::ParloNotificationData)
Q_DECLARE_METATYPE(FRW::RichSubjectParameter)
