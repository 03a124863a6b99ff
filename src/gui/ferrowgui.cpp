#include "gui/ferrowgui.h"

#include "gui/account/accountmanager.h"
#include "gui/ferrowsetupwizard.h"
#include "gui/folders/folderman.h"
#include "gui/tray/systray.h"
#include "libsync/config/logger.h"
#include "libsync/config/theme.h"

#include <QtCore/QLoggingCategory>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPlainTextEdit>

namespace FRW {

Q_LOGGING_CATEGORY(lcFerrowGui, "brimvale.gui.controller", QtInfoMsg)

FerrowGui::FerrowGui(QObject *parent)
    : QObject(parent)
    , _tray(new Systray(this))
{
    if (auto *folderMan = FolderMan::instance()) {
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &FerrowGui::slotComputeOverallSyncStatus);
        connect(folderMan, &FolderMan::folderListChanged, this, &FerrowGui::slotComputeOverallSyncStatus);
    }
}

FerrowGui::~FerrowGui() = default;

void FerrowGui::createTray()
{
    _tray->create();
    slotComputeOverallSyncStatus();
}

void FerrowGui::hideAndShowTray()
{
    _tray->hideAndShow();
}

void FerrowGui::slotComputeOverallSyncStatus()
{
    QStringList lines;
    const auto accounts = AccountManager::instance()->accounts();
    for (const AccountStatePtr &state : accounts) {
        lines.append(QStringLiteral("%1: %2").arg(state->account()->displayName(), AccountState::stateString(state->state())));
    }
    if (auto *folderMan = FolderMan::instance()) {
        for (Folder *folder : folderMan->map()) {
            lines.append(QStringLiteral("%1: %2").arg(folder->shortGuiLocalPath(), folder->syncResult().statusString()));
        }
    }
    if (lines.isEmpty()) {
        lines.append(tr("No account configured."));
    }
    _tray->setToolTip(lines.join(QLatin1Char('\n')));
}

void FerrowGui::slotNeedToAcceptTermsOfService(const AccountPtr &account, AccountState::State state)
{
    if (state == AccountState::NeedToSignTermsOfService) {
        _tray->showMessage(tr("Terms of service"), tr("%1 asks you to accept its terms of service.").arg(account->displayName()));
    }
}

void FerrowGui::slotNewAccountWizard()
{
    if (AccountManager::instance()->accounts().isEmpty()) {
        FerrowSetupWizard::runWizard(qApp, "slotFerrowWizardDone(int)", nullptr, false);
    }
}

void FerrowGui::slotOpenMainDialog()
{
    _tray->showTrayPopup();
}

void FerrowGui::slotOpenSettingsDialog()
{
    if (AccountManager::instance()->accounts().isEmpty()) {
        slotNewAccountWizard();
        return;
    }
    emit isShowingSettingsDialog();
    slotOpenMainDialog();
}

void FerrowGui::slotShowShareDialog(const QString &localPath)
{
    qCInfo(lcFerrowGui) << "Sharing window asked for" << localPath;
}

void FerrowGui::slotShowFileActivityDialog(const QString &localPath)
{
    qCInfo(lcFerrowGui) << "Activity window asked for" << localPath;
}

void FerrowGui::slotShowFileActionsDialog(const QString &localPath)
{
    qCInfo(lcFerrowGui) << "File actions window asked for" << localPath;
}

void FerrowGui::slotShowGovernanceLabelsDialog(const AccountPtr &account, const QByteArray &fileId)
{
    qCInfo(lcFerrowGui) << "Governance labels window asked for" << account->displayName() << fileId;
}

void FerrowGui::slotShowTrayUpdateMessage(const QString &title, const QString &message, const QUrl &webUrl)
{
    Q_UNUSED(webUrl)
    _tray->showMessage(title, message);
}

void FerrowGui::slotShutdown()
{
    if (_logBrowser) {
        _logBrowser->deleteLater();
    }
}

void FerrowGui::slotToggleLogBrowser()
{
    if (!_logBrowser) {
        _logBrowser = new QPlainTextEdit;
        _logBrowser->setAttribute(Qt::WA_DeleteOnClose);
        _logBrowser->setReadOnly(true);
        _logBrowser->setWindowTitle(tr("Log output"));
        _logBrowser->resize(800, 500);
        connect(Logger::instance(), &Logger::logWindowLog, _logBrowser.data(), &QPlainTextEdit::appendPlainText);
    }
    _logBrowser->setVisible(!_logBrowser->isVisible());
}

void FerrowGui::slotTrayMessageIfServerUnsupported(Account *account)
{
    if (account && account->serverVersionUnsupported()) {
        _tray->showMessage(tr("Unsupported server version"),
            tr("The server on account %1 runs an unsupported version %2.").arg(account->displayName(), account->serverVersion()),
            QSystemTrayIcon::Warning);
    }
}

}
