#pragma once
// The file actions the server declares for one local file's MIME type, as a
// list model for the file actions window; running one sends its OCS request
// and shows the answer as one line of text with a link.

#include "libsync/account/account.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QJsonDocument>
#include <QtCore/QMimeType>

namespace FRW {

class AccountState;

class FileActionsModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(FRW::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(QString localPath READ localPath WRITE setLocalPath NOTIFY fileChanged)
    Q_PROPERTY(QByteArray fileId READ fileId WRITE setFileId NOTIFY fileChanged)
    Q_PROPERTY(QString remoteItemPath READ remoteItemPath WRITE setRemoteItemPath NOTIFY fileChanged)
    Q_PROPERTY(QString fileIcon READ fileIcon NOTIFY fileChanged)
    Q_PROPERTY(QString responseLabel READ responseLabel WRITE setResponseLabel NOTIFY responseChanged)
    Q_PROPERTY(QString responseUrl READ responseUrl WRITE setResponseUrl NOTIFY responseChanged)

public:
    struct QueryItem
    {
        QString name;
        QByteArray value;
        bool operator==(const QueryItem &other) const { return name == other.name && value == other.value; }
    };
    using QueryList = QList<QueryItem>;

    struct Response
    {
        QString label;
        QString url;
    };

    struct FileAction
    {
        QString icon;
        QString name;
        QString url;
        QString method;
        QueryList params;
    };

    enum DataRole {
        FileActionIconRole = Qt::UserRole + 1,
        FileActionNameRole,
        FileActionUrlRole,
        FileActionMethodRole,
        FileActionParamsRole,
        FileActionResponseLabelRole,
        FileActionResponseUrlRole,
    };
    Q_ENUM(DataRole)

    // The icon of an entry without one.
    static const QString defaultActionIcon;

    explicit FileActionsModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    AccountState *accountState() const { return _accountState; }
    void setAccountState(FRW::AccountState *accountState);
    QString localPath() const { return _localPath; }
    void setLocalPath(const QString &localPath);
    QByteArray fileId() const { return _fileId; }
    void setFileId(const QByteArray &fileId);
    QString remoteItemPath() const { return _remoteItemPath; }
    void setRemoteItemPath(const QString &remoteItemPath);
    QString fileIcon() const { return _fileIcon; }
    QMimeType mimeType() const { return _mimeType; }

    QString responseLabel() const { return _response.label; }
    void setResponseLabel(const QString &label) { _response.label = label; }
    QString responseUrl() const { return _response.url; }
    void setResponseUrl(const QString &url) { _response.url = url; }
    void setResponse(const Response &response);

    // The account's address followed by a server path, or empty when the
    // result would leave the account's scheme, host or port ("@other.host/x").
    static QString accountAddress(const QString &accountUrl, const QString &serverPath);
    // Only http and https addresses are opened in the browser.
    static bool isBrowserUrl(const QString &url);

    // Opens the response link in the browser when it is an http or https address.
    Q_INVOKABLE bool openResponseUrl() const;

public slots:
    void createRequest(int row);
    void processRequest(const QJsonDocument &json, int statusCode);

signals:
    void accountStateChanged();
    void fileChanged();
    void responseChanged();
    void fileActionModelChanged();

private:
    void setupFileProperties();
    void parseEndpoints();
    void setActions(const QList<FileAction> &actions);
    FileAction actionFromEntry(const QVariantMap &entry) const;
    // The response a reply child gives, if any.
    bool readReplyChild(const QJsonObject &child, Response *response) const;

    Response _response;
    QList<FileAction> _fileActions;
    AccountState *_accountState = nullptr;
    QString _localPath;
    QByteArray _fileId;
    QString _remoteItemPath;
    QMimeType _mimeType;
    QString _filePath;
    QString _accountUrl;
    QString _fileIcon;
};

}

Q_DECLARE_METATYPE(FRW::FileActionsModel::QueryList)
