#pragma once
// The folder wizard's remote folder page: the account's server folders as a
// tree listed on demand, a typed path, a new remote folder, and warnings when
// the choice collides with a folder the account already syncs.

#include "gui/folderwizard/folderwizard.h"

#include <QtCore/QTimer>

class QFrame;
class QNetworkReply;
class QTreeWidget;
class QTreeWidgetItem;

namespace FRW {

class LsColJob;

class FolderWizardRemotePath : public FormatWarningsWizardPage
{
    Q_OBJECT
public:
    static constexpr int typedPathDelayMs = 500;

    explicit FolderWizardRemotePath(const AccountPtr &account);
    ~FolderWizardRemotePath() override;

    void initializePage() override;
    void cleanupPage() override;
    bool isComplete() const override;

    // A typed remote path made canonical ("a//b/./c" is "a/b/c"), without
    // leading or trailing "/"; empty optional when it climbs above the root.
    static std::optional<QString> cleanTypedPath(const QString &path);
    // Whether name can name a new folder of its own: one segment, not "." or "..".
    static bool isValidFolderName(const QString &name);

    QTreeWidget *folderTree() const { return _folderTreeWidget; }
    QLineEdit *folderEntry() const { return _folderEntry; }
    QPushButton *addFolderButton() const { return _addFolderButton; }
    QLabel *warnLabel() const { return _warnLabel; }
    QLabel *infoLabel() const { return _infoLabel; }
    QFrame *warnFrame() const { return _warnFrame; }

public slots:
    void showWarn(const QString &message = QString()) const;
    void slotAddRemoteFolder();
    void slotCreateRemoteFolder(const QString &folderName);
    void slotCreateRemoteFolderFinished();
    void slotHandleMkdirNetworkError(QNetworkReply *reply);
    void slotHandleLsColNetworkError(QNetworkReply *reply);
    void slotUpdateDirectories(const QStringList &list);
    void slotGatherEncryptedPaths(const QString &path, const QMap<QString, QString> &properties);
    void slotRefreshFolders();
    void slotItemExpanded(QTreeWidgetItem *item);
    void slotCurrentItemChanged(QTreeWidgetItem *item);
    void slotFolderEntryEdited(const QString &text);
    void slotLsColFolderEntry();
    void slotTypedPathFound(const QStringList &subpaths);
    void changeStyle();

protected:
    void changeEvent(QEvent *event) override;

private:
    LsColJob *startListing(const QString &path);
    bool selectTreePath(QString path);
    void insertPathTrail(QTreeWidgetItem *parent, QStringList parts);
    static QTreeWidgetItem *childWithText(QTreeWidgetItem *parent, const QString &text);
    QString webdavRoot() const;

    AccountPtr _account;
    QTimer _typedPathTimer;
    QStringList _encryptedFolderPaths;

    QTreeWidget *_folderTreeWidget;
    QPushButton *_addFolderButton;
    QPushButton *_refreshButton;
    QLineEdit *_folderEntry;
    QFrame *_warnFrame;
    QLabel *_infoLabel;
    QLabel *_warnLabel;
};

}
