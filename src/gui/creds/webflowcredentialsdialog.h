#pragma once
// The window that asks the user to log in again in the browser when the
// server no longer accepts the stored app password.

#include "gui/creds/flow2auth.h"
#include "gui/creds/webflowcredentials.h"

class QLabel;
class QVBoxLayout;

namespace FRW {

class Flow2AuthWidget;

class WebFlowCredentialsDialog : public WebFlowReloginDialog
{
    Q_OBJECT

public:
    // Delay before the window comes to the front after a failed attempt.
    static constexpr int raiseDelayMsec = 100;

    explicit WebFlowCredentialsDialog(Account *account, QWidget *parent = nullptr);

    void setInfoText(const QString &text) override;
    QString infoText() const;
    // Null once the window was closed.
    Flow2AuthWidget *flow2AuthWidget() const { return _flow2AuthWidget; }

signals:
    void styleChanged();
    void onActivate();

public slots:
    void slotFlow2AuthResult(FRW::Flow2Auth::Result r, const QString &errorString, const QString &user, const QString &appPassword);
    void slotShowSettingsDialog();

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    Flow2AuthWidget *_flow2AuthWidget = nullptr;
    QLabel *_errorLabel = nullptr;
    QLabel *_infoLabel = nullptr;
    QVBoxLayout *_layout = nullptr;
    QVBoxLayout *_containerLayout = nullptr;
};

}
