#pragma once
// The browser login panel: starts a login flow for an account, mirrors its
// progress in a status line with a spinner, offers "Copy Link" and "Open
// Browser", shows errors in an error line and passes the outcome on. In
// sign-up mode it only sends the user to a provider's sign-up page.

#include "gui/creds/flow2auth.h"

#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtWidgets/QWidget>

class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace FRW {

class Account;
class QProgressIndicator;

// The widgets of the panel, built in code.
struct Flow2AuthWidgetForm
{
    QVBoxLayout *verticalLayout_2 = nullptr;
    QVBoxLayout *verticalLayout = nullptr;
    QLabel *logoLabel = nullptr;
    QLabel *label = nullptr;
    QLabel *statusLabel = nullptr;
    QHBoxLayout *progressLayout = nullptr;
    QHBoxLayout *horizontalLayout_2 = nullptr;
    QHBoxLayout *horizontalLayout = nullptr;
    QPushButton *copyLinkButton = nullptr;
    QPushButton *openLinkButton = nullptr;
    QLabel *errorLabel = nullptr;

    void setupUi(QWidget *widget);
};

class Flow2AuthWidget : public QWidget
{
    Q_OBJECT

public:
    explicit Flow2AuthWidget(QWidget *parent = nullptr);
    ~Flow2AuthWidget() override;

    // Begins a login attempt for the account; null only resets the panel.
    void startAuth(Account *account);
    void showProviderSignup(const QUrl &signupUrl);
    // An empty text hides the error line.
    void showError(const QString &error);

    const Flow2AuthWidgetForm &form() const { return _ui; }
    Flow2Auth *flow() const { return _flow; }

signals:
    void authResult(FRW::Flow2Auth::Result result, const QString &errorString, const QString &user, const QString &appPassword);
    void pollNow();

public slots:
    void slotAuthResult(FRW::Flow2Auth::Result result, const QString &errorString, const QString &user, const QString &appPassword);
    void slotPollNow();
    void slotStatusChanged(FRW::Flow2Auth::PollStatus status, int secondsLeft);
    void slotStyleChanged();

protected slots:
    void slotOpenBrowser();
    void slotCopyLinkToClipboard();

private:
    void dropFlow();
    void showBusy(bool buttonsEnabled);
    void hideBusy(bool statusVisible);
    void applyStyle();
    void updateLogo();
    QString browserErrorText() const;

    Account *_account = nullptr;
    QPointer<Flow2Auth> _flow;
    QUrl _signupUrl;
    Flow2AuthWidgetForm _ui;
    QProgressIndicator *_busyIndicator = nullptr;
    // Countdown updates still to swallow after "Link copied to clipboard.".
    int _skipCountdownTicks = 0;
};

}
