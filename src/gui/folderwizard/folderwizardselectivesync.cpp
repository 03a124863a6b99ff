/*
 * Lets the user either untick remote sub-folders or switch to virtual files, and hands the result
 * to the wizard as two properties. Each time the page is initialised it reads the remote target
 * and the local folder from the wizard, fills the tree and resets the checkbox. The checkbox's
 * state decides whether the tree is usable, and validation turns the two into either a list of
 * excluded folders or the virtual files flag. The checkbox is optional, so code that runs without
 * it has to test the pointer first.
 */
#include "gui/folderwizard/folderwizardselectivesync.h"

#include "common/plugin.h"
#include "common/utility.h"
#include "common/vfs.h"
#include "gui/conflicts/selectivesyncdialog.h"
#include "gui/guiutility.h"
#include "libsync/config/theme.h"

#include <QtCore/QFileInfo>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWizard>

namespace FRW {

FolderWizardSelectiveSync::FolderWizardSelectiveSync(const AccountPtr &account)
{
    setObjectName(QStringLiteral("FolderWizardSelectiveSync"));
    auto *layout = new QVBoxLayout(this);
    _selectiveSyncWidget = new SelectiveSyncWidget(account, this);
    layout->addWidget(_selectiveSyncWidget);

    const Theme *theme = Theme::instance();
    // Returning here leaves _virtualFilesBox null for as long as the page lives.
    if (theme->disableVirtualFilesSyncFolder() || !theme->showVirtualFilesOption() || bestAvailableVfsMode() == Vfs::Off)
        return;
    _virtualFilesBox = new QCheckBox(normalVirtualFilesText());
    _virtualFilesBox->setObjectName(QStringLiteral("virtualFilesBox"));
    // clicked fires only for the user's own clicks, stateChanged also for setChecked(). Setting
    // the box from code therefore updates the tree without asking for confirmation.
    connect(_virtualFilesBox, &QCheckBox::clicked, this, &FolderWizardSelectiveSync::virtualFilesCheckboxClicked);
    // Qt 6.4 has no checkStateChanged: stateChanged carries the same state.
    connect(_virtualFilesBox, &QCheckBox::stateChanged, this,
        [this](int state) { _selectiveSyncWidget->setEnabled(state == Qt::Unchecked); });
    // Set after the connections, so that a box which starts ticked also disables the tree.
    _virtualFilesBox->setChecked(bestAvailableVfsMode() == Vfs::WindowsCfApi);
    layout->addWidget(_virtualFilesBox);
}

FolderWizardSelectiveSync::~FolderWizardSelectiveSync() = default;

QString FolderWizardSelectiveSync::normalVirtualFilesText() const
{
    return tr("Use virtual files instead of downloading content immediately %1")
        .arg(bestAvailableVfsMode() == Vfs::WindowsCfApi ? QString() : tr("(experimental)"));
}

QPair<QString, QString> FolderWizardSelectiveSync::targetFolder() const
{
    QString targetPath = wizard()->property("targetPath").toString();
    if (targetPath.startsWith(QLatin1Char('/')))
        targetPath.remove(0, 1);
    // "/Docs/Work" arrives here as "Docs/Work" and yields "Work". "/" has become empty, so the
    // application name is used instead.
    QString rootName = QFileInfo(targetPath).fileName();
    if (rootName.isEmpty())
        rootName = Theme::instance()->appName();
    return {targetPath, rootName};
}

void FolderWizardSelectiveSync::initializePage()
{
    const auto [targetPath, rootName] = targetFolder();
    const QStringList initialBlackList = Theme::instance()->wizardSelectiveSyncDefaultNothing() ? QStringList{QStringLiteral("/")} : QStringList{};
    _selectiveSyncWidget->showRemoteFolder(targetPath, rootName, initialBlackList);

    if (_virtualFilesBox) {
        // The local folder may differ from the last visit, so both branches set tick, enabled
        // state and text anew. Otherwise the lock and message for a partition root would stay
        // after another folder was chosen.
        if (Utility::isPathWindowsVudavPartitionRoot(wizard()->field(QStringLiteral("sourceFolder")).toString())) {
            _virtualFilesBox->setChecked(false);
            _virtualFilesBox->setEnabled(false);
            _virtualFilesBox->setText(
                tr("Virtual files are not supported for Windows partition roots as local folder. Please choose a valid subfolder under drive letter."));
        } else {
            _virtualFilesBox->setChecked(bestAvailableVfsMode() == Vfs::WindowsCfApi);
            _virtualFilesBox->setEnabled(true);
            _virtualFilesBox->setText(normalVirtualFilesText());
            // Comes after the ordinary defaults in order to override them, and only in this
            // branch: a partition root keeps the box off even when the theme enforces virtual
            // files.
            if (Theme::instance()->enforceVirtualFilesSyncFolder()) {
                _virtualFilesBox->setChecked(true);
                _virtualFilesBox->setEnabled(false);
            }
        }
    }
    QWizardPage::initializePage();
}

void FolderWizardSelectiveSync::cleanupPage()
{
    const auto [targetPath, rootName] = targetFolder();
    _selectiveSyncWidget->showRemoteFolder(targetPath, rootName, {});
    QWizardPage::cleanupPage();
}

bool FolderWizardSelectiveSync::validatePage()
{
    bool useVirtualFiles = false;
    if (bestAvailableVfsMode() == Vfs::WindowsCfApi && _virtualFilesBox && _virtualFilesBox->isChecked()) {
        const auto result = Vfs::checkAvailability(wizard()->field(QStringLiteral("sourceFolder")).toString(), Vfs::WindowsCfApi);
        // A failed check keeps the wizard on this page and returns before either property is
        // written. open() does not block, so the message box has to delete itself on closing.
        if (!result) {
            auto *box = new QMessageBox(QMessageBox::Warning, tr("Virtual files are not supported at the selected location"), result.error(),
                QMessageBox::Ok, this);
            box->setObjectName(QStringLiteral("virtualFilesNotSupportedBox"));
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::WindowModal);
            box->open();
            return false;
        }
        useVirtualFiles = true;
    }
    // With virtual files the list is an invalid QVariant, not an empty list, so it can be told
    // apart from a tree in which nothing was unticked.
    wizard()->setProperty("selectiveSyncBlackList", useVirtualFiles ? QVariant() : QVariant(_selectiveSyncWidget->uncheckedFolderList()));
    wizard()->setProperty("useVirtualFiles", useVirtualFiles);
    return true;
}

void FolderWizardSelectiveSync::virtualFilesCheckboxClicked()
{
    if (!_virtualFilesBox->isChecked())
        return;
    // The QPointer covers an answer that comes after the checkbox is gone. Unticking here emits
    // stateChanged but not clicked, so the tree is enabled again and no second question follows.
    Utility::showExperimentalVfsConfirmation(this, [box = QPointer<QCheckBox>(_virtualFilesBox)](bool enable) {
        if (!enable && box)
            box->setChecked(false);
    });
}

}
