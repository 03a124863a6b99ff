#pragma once
// The client side of the server's sharing API for one account: fetches a
// path's shares and the shares others gave the user, creates link, file-drop
// and recipient shares, and turns the server's share entries into share
// objects. It answers through signals and keeps no list of shares.

#include "gui/filedetails/share.h"

#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QObject>

namespace FRW {

Q_DECLARE_LOGGING_CATEGORY(lcSharing)

class ShareManager : public QObject
{
    Q_OBJECT
public:
    explicit ShareManager(AccountPtr account, QObject *parent = nullptr);

    void createLinkShare(const QString &path, const QString &name, const QString &password);
    void createSecureFileDropLinkShare(const QString &path, const QString &name, const QString &password);
    // First asks what the user received, so a share of a received item never
    // asks for more than the user holds, then creates the share.
    void createShare(const QString &path, Share::ShareType shareType, const QString &shareWith, Share::Permissions permissions,
        const QString &password = QString());
    // In an end-to-end encrypted folder: adds the sharee to the folder's
    // metadata first, then creates the share. sharee must not be null.
    void createE2eeShareJob(const QString &path, const ShareePtr &sharee, Share::Permissions permissions, const QString &password = QString());
    void fetchShares(const QString &path);
    void fetchSharedWithMe(const QString &path);

    QList<SharePtr> parseShares(const QJsonDocument &reply) const;
    QSharedPointer<LinkShare> parseLinkShare(const QJsonObject &entry) const;
    QSharedPointer<UserGroupShare> parseUserGroupShare(const QJsonObject &entry) const;
    SharePtr parseShare(const QJsonObject &entry) const;

    // The permissions a new share gets: the requested ones, narrowed to what
    // the user received (31 on either side means no restriction).
    static Share::Permissions effectivePermissions(Share::Permissions requested, const QJsonDocument &sharedWithMe, const QString &path);

signals:
    void shareCreated(const FRW::SharePtr &share);
    void linkShareCreated(const QSharedPointer<FRW::LinkShare> &share);
    void sharesFetched(const QList<FRW::SharePtr> &shares);
    void sharedWithMeFetched(const QList<FRW::SharePtr> &shares);
    void serverError(int code, const QString &message);
    void linkShareRequiresPassword(const QString &message);

private slots:
    void slotSharesFetched(const QJsonDocument &reply);
    void slotSharedWithMeFetched(const QJsonDocument &reply);
    void slotLinkShareCreated(const QJsonDocument &reply);
    void slotShareCreated(const QJsonDocument &reply);
    void slotOcsError(int statusCode, const QString &message);
    void slotCreateE2eeShareJobFinised(int statusCode, const QString &message);

private:
    class OcsShareJob *newJob();
    ShareePtr parseSharee(const QJsonObject &entry) const;

    AccountPtr _account;
};

}

Q_DECLARE_METATYPE(QSharedPointer<FRW::LinkShare>)
