#pragma once
// Renames a file whose name this system or the server does not take: on the
// server when the file is there, else on the local disk.

#include "libsync/account/account.h"

#include <QtCore/QVariantMap>
#include <QtWidgets/QDialog>

#include <memory>

class QNetworkReply;

namespace Ui {
class InvalidFilenameDialog;
}

namespace FRW {

class Folder;

class InvalidFilenameDialog : public QDialog
{
    Q_OBJECT
public:
    enum class FilePresence { OnServer = 0, LocalOnly = 1 };
    Q_ENUM(FilePresence)
    enum class NameRejectedBy { ThisSystem = 0, TheServer = 1 };
    Q_ENUM(NameRejectedBy)

    InvalidFilenameDialog(AccountPtr account, Folder *folder, QString filePath, FilePresence presence, NameRejectedBy rejectedBy,
        QWidget *parent = nullptr);
    ~InvalidFilenameDialog() override;

    // The explanation for a name the server refuses, from its restrictions.
    static QString serverRestrictionsText(const AccountPtr &account);

signals:
    void acceptedInvalidName(const QString &filePath);

public slots:
    void useInvalidName();
    // Starts the rename; the dialog closes only once it worked.
    void accept() override;

private:
    QString remotePath(const QString &relativePath) const;
    QString localPath(const QString &relativePath) const;
    void checkIfAllowedToRename();
    void onCheckIfAllowedToRenameComplete(const QVariantMap &values, QNetworkReply *reply = nullptr);
    void enableRenameInput();
    void onNewNameEdited(const QString &text);
    bool processLeadingOrTrailingSpacesError(const QString &fileName);
    void onRemoteDestinationFileAlreadyExists();
    void onRemoteDestinationFileDoesNotExist();
    void onRemoteSourceFileAlreadyExists();
    void onRemoteSourceFileDoesNotExist();
    void onMoveJobFinished(QNetworkReply *reply);

    std::unique_ptr<Ui::InvalidFilenameDialog> _ui;
    AccountPtr _account;
    Folder *_folder;
    QString _filePath;
    QString _relativeFolder;
    QString _relativePath;
    QString _newRelativePath;
    FilePresence _presence;
};

}
