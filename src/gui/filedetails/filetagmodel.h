/*
 * Backs a view that has room for a few tags and a text for the remainder. The path, the account
 * and the limit can be written from outside: a new path or account empties the list and asks the
 * server again, while a new limit only cuts the tags already held in another place.
 */
#pragma once
// The server tags of one file: its personal tags, then its system tags, asked
// for once with a PROPFIND; shows at most maxTags rows and names the rest.

#include "libsync/account/account.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

namespace FRW {

class FileTagModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(QString serverRelativePath READ serverRelativePath WRITE setServerRelativePath NOTIFY serverRelativePathChanged)
    Q_PROPERTY(AccountPtr account READ account WRITE setAccount NOTIFY accountChanged)
    Q_PROPERTY(int maxTags READ maxTags WRITE setMaxTags NOTIFY maxTagsChanged)
    Q_PROPERTY(int totalTags READ totalTags NOTIFY totalTagsChanged)
    Q_PROPERTY(QString overflowTagsString READ overflowTagsString NOTIFY overflowTagsStringChanged)

public:
    // Starts the tag request at once.
    FileTagModel(const QString &serverRelativePath, const AccountPtr &account, QObject *parent = nullptr);

    // The number of rows after the cut, which can be lower than totalTags.
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    QString serverRelativePath() const { return _serverRelativePath; }
    AccountPtr account() const { return _account; }
    int maxTags() const { return _maxTags; }
    // Counts every tag held, whatever the limit.
    int totalTags() const { return int(_tags.size()); }
    QString overflowTagsString() const { return _overflowTagsString; }

public slots:
    void setServerRelativePath(const QString &serverRelativePath);
    void setAccount(const FRW::AccountPtr &account);
    // 0 or less: no limit.
    void setMaxTags(int maxTags);
    void updateOverflowTagsString();
    void resetForNewFile();

signals:
    void serverRelativePathChanged();
    void accountChanged();
    void maxTagsChanged();
    void totalTagsChanged();
    void overflowTagsStringChanged();

private slots:
    void fetchFileTags();
    void processFileTagRequestFinished(const QVariantMap &result);
    void processFileTagRequestFinishedWithError();

private:
    // Takes the limit as an argument so that setMaxTags can compare the rows before and after a
    // change.
    int rowsFor(int maxTags) const;

    QString _serverRelativePath;
    // May be null; no request is sent then.
    AccountPtr _account;
    // The full list, uncut, so a larger limit needs no new request.
    QStringList _tags;
    int _maxTags = 0;
    // Stored rather than computed on read; updateOverflowTagsString renews it from _tags and
    // _maxTags.
    QString _overflowTagsString;
};

}
