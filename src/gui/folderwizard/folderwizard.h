#pragma once
// The wizard that adds one folder sync connection to an account: the local
// folder, the remote folder and what of it to sync. Its results are the field
// "sourceFolder" and the properties "targetPath", "useVirtualFiles" and
// "selectiveSyncBlackList" of the wizard object.

#include "libsync/account/account.h"

#include <QtWidgets/QWizard>

#include <functional>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace FRW {

class FolderWizardRemotePath;
class FolderWizardSelectiveSync;

// The light yellow (dark olive in dark mode) background of the pages' warnings.
QPalette warningLabelPalette(const QPalette &palette);

// A wizard page that shows its warnings as escaped rich text.
class FormatWarningsWizardPage : public QWizardPage
{
    Q_OBJECT
public:
    using QWizardPage::QWizardPage;
    // Nothing, one escaped warning, or an escaped list of several.
    static QString htmlForWarnings(const QStringList &warnings);
};

class FolderWizardLocalPath : public FormatWarningsWizardPage
{
    Q_OBJECT
public:
    // The directory chooser; tests put their own in (parent, caption, start folder → chosen or empty).
    using DirectoryChooser = std::function<QString(QWidget *parent, const QString &caption, const QString &start)>;
    static void setDirectoryChooser(DirectoryChooser chooser);

    explicit FolderWizardLocalPath(const AccountPtr &account);
    ~FolderWizardLocalPath() override;

    void initializePage() override;
    void cleanupPage() override;
    bool isComplete() const override;

    QLineEdit *localFolderLineEdit() const { return _localFolderLineEdit; }
    QLabel *warnLabel() const { return _warnLabel; }

signals:
    void initialFolderSelectionCanceled();

public slots:
    void slotChooseLocalFolder();

protected:
    void changeEvent(QEvent *event) override;

private:
    AccountPtr _account;
    bool _autoOpenChooser = true;
    QLineEdit *_localFolderLineEdit;
    QPushButton *_localFolderChooseBtn;
    QLabel *_warnLabel;
};

class FolderWizard : public QWizard
{
    Q_OBJECT
public:
    FolderWizard(const AccountPtr &account, QWidget *parent = nullptr);
    ~FolderWizard() override;

    bool eventFilter(QObject *watched, QEvent *event) override;

    FolderWizardLocalPath *localPage() const { return _localPage; }
    FolderWizardRemotePath *remotePage() const { return _remotePage; }
    FolderWizardSelectiveSync *selectiveSyncPage() const { return _selectiveSyncPage; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    FolderWizardLocalPath *_localPage;
    FolderWizardRemotePath *_remotePage = nullptr;
    FolderWizardSelectiveSync *_selectiveSyncPage;
};

}
