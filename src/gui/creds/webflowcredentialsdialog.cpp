/*
 * Shows the window for logging in again: an info text above an embedded login widget. The widget
 * is started on the next event loop turn and reports to slotFlow2AuthResult(), which passes a
 * success on as urlCatched and otherwise leaves the window open and brings it to the front.
 * Closing discards the widget and emits onClose, so a closed window cannot serve for another
 * login.
 */
#include "gui/creds/webflowcredentialsdialog.h"

#include "gui/ferrowgui.h"
#include "gui/guiutility.h"
#include "gui/creds/flow2authwidget.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtGui/QCloseEvent>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace FRW {

WebFlowCredentialsDialog::WebFlowCredentialsDialog(Account *account, QWidget *parent)
    : WebFlowReloginDialog(parent)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    _layout = new QVBoxLayout(this);
    // The style's default spacing and margins are read before they are zeroed, then given to the
    // inner layout.
    const int spacing = _layout->spacing();
    const QMargins margins = _layout->contentsMargins();
    _layout->setSpacing(0);
    _layout->setContentsMargins(0, 0, 0, 0);

    _containerLayout = new QVBoxLayout;
    _containerLayout->setSpacing(spacing);
    _containerLayout->setContentsMargins(margins);

    _infoLabel = new QLabel(this);
    // Account name and server address end up in this text, so it must not be interpreted as rich
    // text.
    _infoLabel->setTextFormat(Qt::PlainText);
    _infoLabel->setAlignment(Qt::AlignCenter);
    _containerLayout->addWidget(_infoLabel);

    _flow2AuthWidget = new Flow2AuthWidget(this);
    _containerLayout->addWidget(_flow2AuthWidget);
    connect(_flow2AuthWidget, &Flow2AuthWidget::authResult, this, &WebFlowCredentialsDialog::slotFlow2AuthResult);
    connect(this, &WebFlowCredentialsDialog::styleChanged, _flow2AuthWidget, &Flow2AuthWidget::slotStyleChanged);
    connect(this, &WebFlowCredentialsDialog::onActivate, _flow2AuthWidget, &Flow2AuthWidget::slotPollNow);
    // On the next turn: the credentials drop the account's cached connections
    // then, which would cut off a token request already on its way.
    QTimer::singleShot(0, _flow2AuthWidget, [widget = _flow2AuthWidget, account] { widget->startAuth(account); });

    // The program's application object says when the settings window shows;
    // this window then comes in front of it instead of hiding behind it.
    // Joined by name: the application object belongs to the program's root.
    QObject *app = QCoreApplication::instance();
    // Without this check, connecting by name to an application object that lacks the signal would
    // fail with a runtime warning.
    if (app && app->metaObject()->indexOfSignal("isShowingSettingsDialog()") >= 0) {
        connect(app, SIGNAL(isShowingSettingsDialog()), this, SLOT(slotShowSettingsDialog()));
    }

    _errorLabel = new QLabel(this);
    _errorLabel->setTextFormat(Qt::PlainText);
    Utility::styleAsErrorLabel(_errorLabel);
    _containerLayout->addWidget(_errorLabel);

    _layout->addLayout(_containerLayout);
    setLayout(_layout);
}

void WebFlowCredentialsDialog::setInfoText(const QString &text)
{
    _infoLabel->setText(text);
}

QString WebFlowCredentialsDialog::infoText() const
{
    return _infoLabel->text();
}

void WebFlowCredentialsDialog::slotFlow2AuthResult(Flow2Auth::Result r, const QString &errorString, const QString &user,
    const QString &appPassword)
{
    Q_UNUSED(errorString)
    if (r == Flow2Auth::LoggedIn) {
        emit urlCatched(user, appPassword, QString());
    } else {
        slotShowSettingsDialog();
    }
}

void WebFlowCredentialsDialog::slotShowSettingsDialog()
{
    // Raises this window, not the settings window. Passing this as context drops the call if the
    // window is deleted during the delay.
    QTimer::singleShot(raiseDelayMsec, this, [this] { FerrowGui::raiseDialog(this); });
}

void WebFlowCredentialsDialog::closeEvent(QCloseEvent *event)
{
    // A second close skips this block. After a successful login the widget may still be emitting
    // authResult while the window closes, so it is deleted later, not at once.
    if (_flow2AuthWidget) {
        _flow2AuthWidget->startAuth(nullptr);
        _flow2AuthWidget->deleteLater();
        _flow2AuthWidget = nullptr;
    }
    emit onClose();
    event->accept();
}

void WebFlowCredentialsDialog::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ThemeChange:
        emit styleChanged();
        break;
    case QEvent::ActivationChange:
        // The event also comes when the window loses activation; only gaining it should trigger a
        // poll, for instance when the user returns from the browser.
        if (isActiveWindow()) {
            emit onActivate();
        }
        break;
    default:
        break;
    }
    WebFlowReloginDialog::changeEvent(event);
}

}
