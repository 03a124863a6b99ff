/*
 * Carries out the changes a user makes to an existing share. A setter creates a job on the share's
 * account, ties the job's result to a slot and sends the request under the share's id; the slot
 * later stores the value that came back and emits the matching signal. Nothing is stored before
 * the answer arrives, so getters return the old value meanwhile. Failures go to serverError, apart
 * from those of passwords and of user or group notes, which have signals of their own.
 */
#include "gui/filedetails/share.h"

#include "gui/filedetails/ocssharejob.h"
#include "gui/filedetails/syncfolderlookup.h"

#include <QtCore/QJsonObject>

namespace FRW {

Share::Share(AccountPtr account, const QString &id, const QString &uidOwner, const QString &uidFileOwner, const QString &ownerDisplayName,
    const QString &path, ShareType shareType, bool isPasswordSet, Permissions permissions, ShareePtr shareWith)
    : _account(std::move(account))
    , _id(id)
    , _uidOwner(uidOwner)
    , _uidFileOwner(uidFileOwner)
    , _ownerDisplayName(ownerDisplayName)
    , _path(path)
    , _shareType(shareType)
    , _isPasswordSet(isPasswordSet)
    , _permissions(permissions)
    , _shareWith(std::move(shareWith))
{
}

// The template is defined in this .cpp, so only code here can use it. Derived is deduced from the
// slot: &LinkShare::slotNoteSet makes it LinkShare, and the static_cast is valid only because that
// class's own method makes the call.
template <typename Derived>
OcsShareJob *Share::createShareJob(void (Derived::*slot)(const QJsonDocument &, const QVariant &))
{
    auto *job = new OcsShareJob(_account);
    // Connect both outcomes before the caller sends the request, as it does on the returned job.
    connect(job, &OcsShareJob::shareJobFinished, static_cast<Derived *>(this), slot);
    connect(job, &OcsJob::ocsError, this, &Share::slotOcsError);
    return job;
}

void Share::setPermissions(Permissions permissions)
{
    createShareJob(&Share::slotPermissionsSet)->setPermissions(_id, int(permissions));
}

void Share::setPassword(const QString &password)
{
    // The job is built by hand because createShareJob would send failures to serverError, while a
    // refused password has to reach passwordSetError.
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &Share::slotPasswordSet);
    connect(job, &OcsJob::ocsError, this, &Share::slotSetPasswordError);
    job->setPassword(_id, password);
}

void Share::deleteShare()
{
    // slotDeleted takes no arguments and so does not fit the slot type that createShareJob
    // expects.
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &Share::slotDeleted);
    connect(job, &OcsJob::ocsError, this, &Share::slotOcsError);
    job->deleteShare(_id);
}

void Share::slotOcsError(int statusCode, const QString &message)
{
    emit serverError(statusCode, message);
}

void Share::slotPermissionsSet(const QJsonDocument &, const QVariant &value)
{
    // The confirmed value replaces the whole set; it is not merged with the old bits.
    _permissions = Permissions(value.toInt());
    emit permissionsSet();
}

void Share::slotPasswordSet(const QJsonDocument &, const QVariant &value)
{
    // Only the fact that a password exists is kept, never its text. Sending an empty one therefore
    // ends with _isPasswordSet false.
    _isPasswordSet = !value.toString().isEmpty();
    emit passwordSet();
}

void Share::slotSetPasswordError(int statusCode, const QString &message)
{
    emit passwordSetError(statusCode, message);
}

void Share::slotDeleted()
{
    // This comes before the signal because it still reads _account and _path, and a receiver of
    // shareDeleted may let go of this object.
    SyncFolders::updateFolder(_account, _path);
    emit shareDeleted();
}

// Walks ocs, data, expiration. A missing level yields an empty object in Qt, so a reply of another
// shape ends in the fallback instead of failing.
QDate Share::expireDateFromReply(const QJsonDocument &reply, const QVariant &value)
{
    const QJsonValue expiration = reply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject().value(
        QLatin1String("expiration"));
    // A null expiration is not a string. After clearing the date, the invalid QDate that was sent
    // is then kept, which stands for no expiry.
    if (expiration.isString()) {
        return QDateTime::fromString(expiration.toString(), QStringLiteral("yyyy-MM-dd hh:mm:ss")).date();
    }
    return value.toDate();
}

LinkShare::LinkShare(AccountPtr account, const QString &id, const QString &uidOwner, const QString &uidFileOwner,
    const QString &ownerDisplayName, const QString &path, const QString &token, Permissions permissions, bool isPasswordSet, const QUrl &url,
    const QDate &expireDate, const QString &note, const QString &label, bool hideDownload)
    : Share(std::move(account), id, uidOwner, uidFileOwner, ownerDisplayName, path, TypeLink, isPasswordSet, permissions)
    , _token(token)
    , _note(note)
    , _expireDate(expireDate)
    , _url(url)
    , _label(label)
    , _hideDownload(hideDownload)
{
}

QUrl LinkShare::directDownloadLink() const
{
    QUrl url = _url;
    // Reading decoded and writing decoded belong together: a path /s/a%20b becomes "/s/a
    // b/download" and is encoded again once. Mixing the modes could change a percent sign in the
    // path.
    url.setPath(url.path(QUrl::FullyDecoded) + QStringLiteral("/download"), QUrl::DecodedMode);
    return url;
}

void LinkShare::setNote(const QString &note)
{
    createShareJob(&LinkShare::slotNoteSet)->setNote(id(), note);
}

void LinkShare::setLabel(const QString &label)
{
    createShareJob(&LinkShare::slotLabelSet)->setLabel(id(), label);
}

void LinkShare::setHideDownload(bool hideDownload)
{
    createShareJob(&LinkShare::slotHideDownloadSet)->setHideDownload(id(), hideDownload);
}

void LinkShare::setExpireDate(const QDate &expireDate)
{
    createShareJob(&LinkShare::slotExpireDateSet)->setExpireDate(id(), expireDate);
}

void LinkShare::slotNoteSet(const QJsonDocument &, const QVariant &value)
{
    _note = value.toString();
    emit noteSet();
}

void LinkShare::slotLabelSet(const QJsonDocument &, const QVariant &value)
{
    // An unchanged label emits nothing, so a caller cannot count on labelSet after every accepted
    // request.
    if (_label != value.toString()) {
        _label = value.toString();
        emit labelSet();
    }
}

void LinkShare::slotHideDownloadSet(const QJsonDocument &, const QVariant &value)
{
    // Without a valid value the old flag stays and no signal is sent; toBool on an invalid
    // QVariant would silently give false.
    if (value.isValid()) {
        _hideDownload = value.toBool();
        emit hideDownloadSet();
    }
}

void LinkShare::slotExpireDateSet(const QJsonDocument &reply, const QVariant &value)
{
    _expireDate = expireDateFromReply(reply, value);
    emit expireDateSet();
}

UserGroupShare::UserGroupShare(AccountPtr account, const QString &id, const QString &uidOwner, const QString &uidFileOwner,
    const QString &ownerDisplayName, const QString &path, ShareType shareType, bool isPasswordSet, Permissions permissions,
    ShareePtr shareWith, const QDate &expireDate, const QString &note)
    : Share(std::move(account), id, uidOwner, uidFileOwner, ownerDisplayName, path, shareType, isPasswordSet, permissions,
          std::move(shareWith))
    , _note(note)
    , _expireDate(expireDate)
{
}

void UserGroupShare::setNote(const QString &note)
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &UserGroupShare::slotNoteSet);
    // Errors are connected straight to the noteSetError signal, so a failed note does not show up
    // as serverError.
    connect(job, &OcsJob::ocsError, this, &UserGroupShare::noteSetError);
    job->setNote(id(), note);
}

void UserGroupShare::setExpireDate(const QDate &expireDate)
{
    if (_expireDate == expireDate) {
        // The signal is emitted inside this call, before it returns, so a receiver has to be
        // connected beforehand.
        emit expireDateSet();
        return;
    }
    createShareJob(&UserGroupShare::slotExpireDateSet)->setExpireDate(id(), expireDate);
}

void UserGroupShare::slotNoteSet(const QJsonDocument &, const QVariant &value)
{
    _note = value.toString();
    emit noteSet();
}

void UserGroupShare::slotExpireDateSet(const QJsonDocument &reply, const QVariant &value)
{
    _expireDate = expireDateFromReply(reply, value);
    emit expireDateSet();
}

}
