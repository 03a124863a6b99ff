/*
 * Holds what all shares have in common in a base class, and what only public links or only
 * recipient shares carry in two subclasses. Setters return nothing, so the signals are the only
 * way to learn how a request ended. The subclasses reuse the account, the id and the job helper of
 * the base for their own setters. Identity such as owner, path and type is fixed by the
 * constructor and has getters only.
 */
#pragma once
// One share of a file on the server (with a recipient, or a public link).
// Every setter is one request; the object changes only once the server
// accepted it, and then signals the change.

#include "gui/filedetails/sharee.h"
#include "libsync/account/account.h"

#include <QtCore/QDate>
#include <QtCore/QJsonDocument>
#include <QtCore/QObject>
#include <QtCore/QSharedPointer>
#include <QtCore/QUrl>

namespace FRW {

// A forward declaration is enough here, as the header only names a pointer to the job.
class OcsShareJob;

// Of the fields in this class, the shown setters change only the permissions and the password
// flag, and those two properties have a NOTIFY signal. The others are declared CONSTANT, so a QML
// binding reads them without expecting a change.
class Share : public QObject
{
    Q_OBJECT
    Q_PROPERTY(AccountPtr account READ account CONSTANT)
    Q_PROPERTY(QString path READ path CONSTANT)
    Q_PROPERTY(QString id READ id CONSTANT)
    Q_PROPERTY(QString uidOwner READ uidOwner CONSTANT)
    Q_PROPERTY(QString ownerDisplayName READ ownerDisplayName CONSTANT)
    Q_PROPERTY(ShareType shareType READ shareType CONSTANT)
    Q_PROPERTY(FRW::ShareePtr shareWith READ shareWith CONSTANT)
    Q_PROPERTY(Permissions permissions READ permissions WRITE setPermissions NOTIFY permissionsSet)
    Q_PROPERTY(bool isPasswordSet READ isPasswordSet NOTIFY passwordSet)

public:
    // The non-negative values are the server's share types; the negative ones
    // mark placeholder rows of the share list.
    enum ShareType {
        TypeSecureFileDropPlaceholderLink = -3,
        TypeInternalLink = -2,
        TypePlaceholderLink = -1,
        // From here on the numbers are cast directly from a reply's "share_type", and those for
        // recipients equal the values of Sharee::Type, between which code also casts. Renumbering
        // one enum alone would turn a group into something else.
        TypeUser = 0,
        TypeGroup = 1,
        // This value has no counterpart in Sharee::Type, since a link names no recipient.
        TypeLink = 3,
        TypeEmail = 4,
        TypeRemote = 6,
        TypeTeam = 7,
        TypeRoom = 10,
    };
    Q_ENUM(ShareType)

    enum SharePermission {
        // Each right is one bit, so rights combine by OR: read and update give 1 | 2 = 3, and all
        // five give 1 + 2 + 4 + 8 + 16 = 31.
        SharePermissionRead = 1,
        SharePermissionUpdate = 2,
        SharePermissionCreate = 4,
        SharePermissionDelete = 8,
        SharePermissionShare = 16,
        SharePermissionDefault = 31, // all bits: also "no restriction"
    };
    Q_DECLARE_FLAGS(SharePermissions, SharePermission)
    Q_FLAG(SharePermissions)
    using Permissions = SharePermissions;

    // The recipient defaults to a null pointer, which is what a LinkShare has, so check
    // shareWith() before using it.
    Share(AccountPtr account, const QString &id, const QString &uidOwner, const QString &uidFileOwner, const QString &ownerDisplayName,
        const QString &path, ShareType shareType, bool isPasswordSet = false, Permissions permissions = SharePermissionDefault,
        ShareePtr shareWith = {});

    AccountPtr account() const { return _account; }
    QString path() const { return _path; }
    // The id is the key under which every request about this share is sent.
    QString id() const { return _id; }
    QString uidOwner() const { return _uidOwner; }
    QString uidFileOwner() const { return _uidFileOwner; }
    QString ownerDisplayName() const { return _ownerDisplayName; }
    ShareType shareType() const { return _shareType; }
    ShareePtr shareWith() const { return _shareWith; }
    Permissions permissions() const { return _permissions; }
    // Tells whether a password exists; the password itself is not kept in the object.
    bool isPasswordSet() const { return _isPasswordSet; }

public slots:
    // Pass the complete new set, not just the right to add: going from read (1) to read and update
    // takes 3, as 2 alone would drop the read bit.
    void setPermissions(FRW::Share::Permissions permissions);
    // An empty password removes the share's password.
    void setPassword(const QString &password);
    // Removes the share on the server only. The C++ object lives on until its holders release it,
    // for which shareDeleted is the cue.
    void deleteShare();

signals:
    void permissionsSet();
    void shareDeleted();
    // Reports failed permission changes and deletions, and failed changes to a link's own fields
    // or to a recipient share's expiry.
    void serverError(int code, const QString &message);
    void passwordSet();
    // Declared in the base but emitted by LinkShare, whose hideDownload property names it as its
    // NOTIFY signal.
    void hideDownloadSet();
    // Kept apart from serverError so that a rejected password can be shown where it was typed in.
    void passwordSetError(int statusCode, const QString &message);

protected slots:
    void slotOcsError(int statusCode, const QString &message);

private slots:
    void slotPermissionsSet(const QJsonDocument &reply, const QVariant &value);
    void slotPasswordSet(const QJsonDocument &reply, const QVariant &value);
    void slotSetPasswordError(int statusCode, const QString &message);
    void slotDeleted();

protected:
    // A job for this share's account whose errors go to slotOcsError and whose result to the slot.
    template <typename Derived>
    OcsShareJob *createShareJob(void (Derived::*slot)(const QJsonDocument &, const QVariant &));
    // The expiry the server stored: its "expiration" text, else the value sent.
    static QDate expireDateFromReply(const QJsonDocument &reply, const QVariant &value);

    // Subclasses read this directly when they build a job themselves, as UserGroupShare::setNote
    // does.
    AccountPtr _account;
    // Text even where the server sends a number; the code that parses replies converts it.
    QString _id;
    QString _uidOwner;
    QString _uidFileOwner;
    QString _ownerDisplayName;
    QString _path;
    ShareType _shareType;
    bool _isPasswordSet;
    Permissions _permissions;
    ShareePtr _shareWith;
};

using SharePtr = QSharedPointer<Share>;

// A share reached through a URL instead of a recipient. It passes no sharee to the base, so
// shareWith() is null.
class LinkShare : public Share
{
    Q_OBJECT
    Q_PROPERTY(QUrl link READ link CONSTANT)
    Q_PROPERTY(QUrl directDownloadLink READ directDownloadLink CONSTANT)
    Q_PROPERTY(bool publicCanUpload READ publicCanUpload CONSTANT)
    Q_PROPERTY(bool publicCanReadDirectory READ publicCanReadDirectory CONSTANT)
    Q_PROPERTY(QString note READ note WRITE setNote NOTIFY noteSet)
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY labelSet)
    Q_PROPERTY(bool hideDownload READ hideDownload WRITE setHideDownload NOTIFY hideDownloadSet)
    Q_PROPERTY(QDate expireDate READ expireDate WRITE setExpireDate NOTIFY expireDateSet)
    Q_PROPERTY(QString token READ token CONSTANT)

public:
    LinkShare(AccountPtr account, const QString &id, const QString &uidOwner, const QString &uidFileOwner, const QString &ownerDisplayName,
        const QString &path, const QString &token, Permissions permissions, bool isPasswordSet, const QUrl &url, const QDate &expireDate,
        const QString &note, const QString &label, bool hideDownload);

    QUrl link() const { return _url; }
    // Computed from the link at each call and not stored.
    QUrl directDownloadLink() const;
    // Derived from the permission bits: 15 contains create (4) and gives true, 1 does not and
    // gives false.
    bool publicCanUpload() const { return permissions().testFlag(SharePermissionCreate); }
    bool publicCanReadDirectory() const { return permissions().testFlag(SharePermissionRead); }
    QString note() const { return _note; }
    QString label() const { return _label; }
    bool hideDownload() const { return _hideDownload; }
    // An invalid QDate means the link does not expire.
    QDate expireDate() const { return _expireDate; }
    QString token() const { return _token; }

public slots:
    void setNote(const QString &note);
    void setLabel(const QString &label);
    void setHideDownload(bool hideDownload);
    // Sends a request even if the date is the current one, unlike the method of the same name in
    // UserGroupShare.
    void setExpireDate(const QDate &expireDate);

signals:
    void expireDateSet();
    void noteSet();
    // Emitted only if the stored label really changed.
    void labelSet();

private slots:
    void slotNoteSet(const QJsonDocument &reply, const QVariant &value);
    void slotLabelSet(const QJsonDocument &reply, const QVariant &value);
    void slotHideDownloadSet(const QJsonDocument &reply, const QVariant &value);
    void slotExpireDateSet(const QJsonDocument &reply, const QVariant &value);

private:
    QString _token;
    QString _note;
    QDate _expireDate;
    QUrl _url;
    QString _label;
    // Has no default value; the constructor must set it.
    bool _hideDownload;
};

// A share with a named recipient that also has a note and an expiry date. The share type says what
// kind of recipient it is, so one class serves users, groups, mail addresses, remote users and
// rooms.
class UserGroupShare : public Share
{
    Q_OBJECT
    Q_PROPERTY(QString note READ note WRITE setNote NOTIFY noteSet)
    Q_PROPERTY(QDate expireDate READ expireDate WRITE setExpireDate NOTIFY expireDateSet)

public:
    UserGroupShare(AccountPtr account, const QString &id, const QString &uidOwner, const QString &uidFileOwner,
        const QString &ownerDisplayName, const QString &path, ShareType shareType, bool isPasswordSet, Permissions permissions,
        ShareePtr shareWith, const QDate &expireDate, const QString &note);

    QString note() const { return _note; }
    QDate expireDate() const { return _expireDate; }

public slots:
    void setNote(const QString &note);
    // The current date sends nothing and confirms at once.
    void setExpireDate(const QDate &expireDate);

signals:
    void noteSet();
    // Carries neither code nor message: Qt drops the surplus arguments of the error signal
    // connected to it.
    void noteSetError();
    void expireDateSet();

private slots:
    void slotNoteSet(const QJsonDocument &reply, const QVariant &value);
    void slotExpireDateSet(const QJsonDocument &reply, const QVariant &value);

private:
    QString _note;
    // Invalid when there is no expiry. setExpireDate compares against this value, so it must hold
    // what the server last confirmed.
    QDate _expireDate;
};

}

Q_DECLARE_OPERATORS_FOR_FLAGS(FRW::Share::SharePermissions)
Q_DECLARE_METATYPE(FRW::SharePtr)
