#pragma once
// The GUI controller: owns the tray and opens the program's windows on
// request of the application, the tray and the shell integration. Windows
// that other areas have not delivered yet are announced in the log.

#include "gui/account/accountstate.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QUrl>

class QPlainTextEdit;

namespace FRW {

class Systray;

class FerrowGui : public QObject
{
    Q_OBJECT
public:
    explicit FerrowGui(QObject *parent);
    ~FerrowGui() override;

    void createTray();
    void hideAndShowTray();

signals:
    void isShowingSettingsDialog();

public slots:
    void slotComputeOverallSyncStatus();
    void slotNeedToAcceptTermsOfService(const FRW::AccountPtr &account, FRW::AccountState::State state);
    // Starts the account wizard, only when no account exists.
    void slotNewAccountWizard();
    void slotOpenMainDialog();
    // The settings, or the account wizard when no account exists.
    void slotOpenSettingsDialog();
    void slotShowShareDialog(const QString &localPath);
    void slotShowFileActivityDialog(const QString &localPath);
    void slotShowFileActionsDialog(const QString &localPath);
    void slotShowGovernanceLabelsDialog(const FRW::AccountPtr &account, const QByteArray &fileId);
    void slotShowTrayUpdateMessage(const QString &title, const QString &message, const QUrl &webUrl);
    void slotShutdown();
    void slotToggleLogBrowser();
    void slotTrayMessageIfServerUnsupported(FRW::Account *account);

private:
    Systray *_tray = nullptr;
    QPointer<QPlainTextEdit> _logBrowser;
};

}
