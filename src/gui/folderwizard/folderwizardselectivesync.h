#pragma once
// The folder wizard's last page: the remote sub-folders not to download, or
// virtual files instead (the two exclude each other).

#include "libsync/account/account.h"

#include <QtWidgets/QWizardPage>

class QCheckBox;

namespace FRW {

class SelectiveSyncWidget;

class FolderWizardSelectiveSync : public QWizardPage
{
    Q_OBJECT
public:
    explicit FolderWizardSelectiveSync(const AccountPtr &account);
    ~FolderWizardSelectiveSync() override;

    void initializePage() override;
    void cleanupPage() override;
    bool validatePage() override;

    SelectiveSyncWidget *selectiveSyncWidget() const { return _selectiveSyncWidget; }
    QCheckBox *virtualFilesBox() const { return _virtualFilesBox; }

public slots:
    void virtualFilesCheckboxClicked();

private:
    QString normalVirtualFilesText() const;
    // The tree's remote folder and the name of its top item, from the wizard's "targetPath".
    QPair<QString, QString> targetFolder() const;

    SelectiveSyncWidget *_selectiveSyncWidget;
    QCheckBox *_virtualFilesBox = nullptr;
};

}
