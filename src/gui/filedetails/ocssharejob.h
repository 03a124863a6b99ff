#pragma once
// The requests of the server's sharing API: shares (create, list, change,
// delete) and the search for people to share with. They parse nothing; the
// caller reads the reply document.

#include "gui/account/ocsjob.h"

#include <QtCore/QDate>
#include <QtCore/QMap>
#include <QtCore/QVariant>

namespace FRW {

class OcsShareJob : public OcsJob
{
    Q_OBJECT
public:
    // Created without parent; deletes itself after it has reported.
    explicit OcsShareJob(AccountPtr account);

    void getShares(const QString &path, const QMap<QString, QString> &params = {});
    void getSharedWithMe(const QString &path);
    void createLinkShare(const QString &path, const QString &name, const QString &password);
    void createSecureFileDropLinkShare(const QString &path, const QString &name, const QString &password);
    void createShare(const QString &path, int shareType, const QString &shareWith, int permissions, const QString &password);
    void deleteShare(const QString &shareId);
    void setExpireDate(const QString &shareId, const QDate &date);
    void setHideDownload(const QString &shareId, bool hideDownload);
    void setLabel(const QString &shareId, const QString &label);
    void setNote(const QString &shareId, const QString &note);
    void setPassword(const QString &shareId, const QString &password);
    void setPermissions(const QString &shareId, int permissions);

signals:
    // value: what the change request sent, so the caller can apply it once accepted.
    void shareJobFinished(const QJsonDocument &reply, const QVariant &value);

private slots:
    void jobDone(const QJsonDocument &reply);

private:
    void change(const QString &shareId, const QString &field, const QString &text, const QVariant &value);
    void addLinkFields(const QString &path, const QString &name, const QString &password);

    QVariant _value;
};

class OcsShareeJob : public OcsJob
{
    Q_OBJECT
public:
    explicit OcsShareeJob(AccountPtr account);

    void searchSharees(const QString &search, const QString &itemType, int page, int perPage, bool lookup);

signals:
    void shareeJobFinished(const QJsonDocument &reply);

private slots:
    void jobDone(const QJsonDocument &reply);
};

}
